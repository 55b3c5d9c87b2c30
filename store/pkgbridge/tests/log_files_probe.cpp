// Runs inside a test bed: sets up the log files once and writes one record through each logger.
#include "nerox/errors.h"
#include "pkgbridge/log.h"

#include <iostream>

int main() {
    try {
        pkgbridge::setup_log_files();
    } catch (const nerox::Error& e) {
        std::cout << "setup failed: " << e.kind() << ": " << e.what() << std::endl;
        return 1;
    }
    pkgbridge::logger().info("probe record dnf");
    pkgbridge::logger_edu().info("probe record store");
    std::cout << "setup done" << std::endl;
    return 0;
}
