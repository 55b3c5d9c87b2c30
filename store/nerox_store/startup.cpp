#include "startup.h"

#include "common/module.h"
#include "constants/constants.h"
#include "nerox/errors.h"
#include "nerox/guard.h"
#include "nerox/paths.h"
#include "nerox/preamble.h"
#include "nerox/repr.h"
#include "notification.h"
#include "processes.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

namespace nerox_store {

namespace {

const common::WindowApi* window_api = nullptr;

// A module file that exists but cannot be read is an operating-system failure with the
// system's text; the loader's own messages say nothing of errno.
void check_readable(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            nerox::throw_os_error(errno, path);
        return;
    }
    char first = 0;
    ssize_t n = read(fd, &first, 1);
    int error = errno;
    close(fd);
    if (n < 0)
        nerox::throw_os_error(error, path);
}

// The entry point reports a failure as "Kind: text".
[[noreturn]] void throw_module_failure(const std::string& description) {
    size_t colon = description.find(": ");
    if (colon == std::string::npos)
        throw nerox::Error("Exception", description);
    throw nerox::Error(description.substr(0, colon), description.substr(colon + 2));
}

void open_main_window_module() {
    const std::string path = nerox::paths::system(nerox::paths::COMMON_LIBRARY);
    check_readable(path);
    // Global, so that the window templates find the module's type functions by name.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!module) {
        const std::string reason = dlerror();
        throw nerox::Error(access(path.c_str(), F_OK) == 0 ? "ImportError" : "ModuleNotFoundError", reason);
    }
    auto entry = reinterpret_cast<nerox_common_load_fn>(dlsym(module, "nerox_common_load"));
    if (!entry)
        throw nerox::Error("ImportError",
                           "cannot import name 'nerox_common_load' from 'common' (" + path + ")");
    if (const char* failure = entry())
        throw_module_failure(failure);
    auto api = reinterpret_cast<nerox_common_window_api_fn>(dlsym(module, "nerox_common_window_api"));
    if (!api)
        throw nerox::Error("ImportError",
                           "cannot import name 'nerox_common_window_api' from 'common' (" + path + ")");
    window_api = api();
}

} // namespace

const common::WindowApi& main_window() {
    if (!window_api)
        throw nerox::Error("RuntimeError", "the main-window module is not loaded");
    return *window_api;
}

void load_main_window_module(std::source_location where) {
    try {
        open_main_window_module();
    } catch (const std::exception& failure) {
        fail_start(failure, where);
    }
}

void fail_start(const std::exception& failure, const std::source_location& where) {
    const std::string text = failure.what();
    std::cout << text << std::endl;
    send_failure_notification(constants::tr("Error"), failure);
    nerox::print_exception(nerox::describe_failure(failure), where);
    std::cout << "DEBUG: " << text << std::endl;
    stop_loading_screen();
    throw nerox::Exit{1};
}

void run_startup_sequence() {
    nerox::run_startup_preamble();
    launch_loading_screen();
    constants::load();
    load_main_window_module();
}

} // namespace nerox_store
