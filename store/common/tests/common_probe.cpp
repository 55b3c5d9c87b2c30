// Runs inside a test bed as the store does: loads the installed main-window module at run time
// and reports the entry point's answer and the types it made known.
#include "common/module.h"
#include "nerox/paths.h"

#include <dlfcn.h>
#include <glib-object.h>
#include <iostream>

int main() {
    const std::string path = nerox::paths::system(nerox::paths::STORE_DIR) + "libcommon.so";
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!module) {
        std::cout << "dlopen failed: " << dlerror() << std::endl;
        return 2;
    }
    auto load = reinterpret_cast<nerox_common_load_fn>(dlsym(module, "nerox_common_load"));
    if (!load) {
        std::cout << "no entry point" << std::endl;
        return 2;
    }
    if (const char* failure = load()) {
        std::cout << "load failed: " << failure << std::endl;
        return 1;
    }
    std::cout << "load done; again: " << (load() ? "failed" : "done") << "\n";
    for (const char* type : {"NeroxStore", "BgWorker"})
        std::cout << type << "=" << (g_type_from_name(type) ? "known" : "unknown") << "\n";
    std::cout << "parent=" << g_type_name(g_type_parent(g_type_from_name("NeroxStore"))) << std::endl;
    return 0;
}
