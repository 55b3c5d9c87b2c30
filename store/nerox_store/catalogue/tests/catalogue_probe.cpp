// Runs the store's catalogue stage in a process of its own, as the store's activation runs it:
// after the start-up preamble (the message catalogue), the shared state and the package layer.
// Exit status: 0 when init_ALL_data returned, the status it ended the store with, or 1 when a
// failure left it ("LEFT: " and the failure on standard output). The installed-list workers that
// the stage starts may still run when it returns: the probe ends without running destructors.

#include "catalogue/catalogue_download.h"
#include "constants/constants.h"
#include "nerox/errors.h"
#include "nerox/preamble.h"
#include "nerox/repr.h"
#include "pkgbridge/lists_worker.h"
#include "pkgbridge/pkgbridge.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace {

[[noreturn]] void end(int status) {
    std::cout.flush();
    std::fflush(nullptr);
    _exit(status);
}

} // namespace

int main() {
    try {
        nerox::run_startup_preamble();
        constants::load();
        pkgbridge::load();
        // What the main-window module's load does for the store.
        pkgbridge::use_bgworker();
        nerox_store::init_ALL_data();
    } catch (const nerox::Exit& exit) {
        end(exit.status);
    } catch (const std::exception& failure) {
        std::cout << "LEFT: " << nerox::describe_failure(failure) << std::endl;
        end(1);
    }
    end(0);
}
