// The store program: its start-up, then the application's run in the start mode "normal".

#include "activation.h"
#include "application.h"
#include "nerox/errors.h"
#include "nerox/repr.h"
#include "startup.h"

#include <iostream>

int main(int argc, char** argv) {
    nerox_store::set_arguments(argc, argv);
    try {
        nerox_store::run_startup_sequence();
        nerox_store::main("normal");
        return 0;
    } catch (const nerox::Exit& exit) {
        std::cout.flush();
        return exit.status;
    } catch (const nerox::Interrupt&) {
        return 130;
    } catch (const std::exception& failure) {
        // A failure nothing handled ends the program, as an uncaught one would.
        std::cout.flush();
        std::cerr << nerox::describe_failure(failure) << std::endl;
        return 1;
    }
}
