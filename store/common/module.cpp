#include "common/common.h"

#include "nerox/guard.h"
#include "nerox/repr.h"
#include "pkgbridge/lists_worker.h"

#include <string>

extern "C" const common::WindowApi* nerox_common_window_api(void) {
    return &common::window_api();
}

extern "C" const char* nerox_common_load(void) {
    static std::string failure;
    return nerox::guard_with(
        []() -> const char* {
            constants::load();
            pkgbridge::load();
            bgworker::load();
            // The installed-list chunks run in background workers, which the package layer
            // cannot link itself.
            pkgbridge::use_bgworker();
            // The module's classes become known by their type names to whoever loaded it.
            g_type_ensure(NEROX_TYPE_STORE);
            g_type_ensure(BG_TYPE_WORKER);
            return nullptr;
        },
        [](const std::exception& e) -> const char* {
            failure = nerox::describe_failure(e);
            return failure.c_str();
        });
}
