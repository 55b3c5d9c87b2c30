#include "nerox/guard.h"

#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace nerox {

void print_exception(const std::string& text, const std::source_location& where) {
    std::cout << "Exception occurred in file: " << where.file_name() << ", line: " << where.line() << '\n'
              << "Exception details: " << text << std::endl;
}

void print_exception(const std::exception& e, const std::source_location& where) {
    print_exception(std::string(e.what()), where);
}

// Background workers may still run: the process ends without destroying what they use.
void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}

} // namespace nerox
