/*
 * Resolves file locations and server addresses from the environment: an optional store root from
 * NEROX_STORE_ROOT that is put in front of absolute system paths, the home folder for "~"
 * expansion, and the catalogue server with a built-in default.
 */
#include "nerox/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace nerox::paths {

const std::string& root() {
    // Read once, on first use. Trailing slashes are dropped so that root "/tmp/r/" and "/etc" give
    // "/tmp/r/etc", and an unset variable gives an empty root that leaves paths unchanged.
    static const std::string value = [] {
        const char* env = std::getenv("NEROX_STORE_ROOT");
        std::string r = env ? env : "";
        while (!r.empty() && r.back() == '/')
            r.pop_back();
        return r;
    }();
    return value;
}

std::string system(std::string_view absolute) { return root() + std::string(absolute); }

std::string home() {
    // An empty HOME counts as unset. The password database is asked next, and "/" is the last
    // resort.
    if (const char* h = std::getenv("HOME"); h && *h)
        return h;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

std::string expand_user(std::string_view path) {
    if (path == "~")
        return home();
    // Only "~" and "~/..." are expanded; "~user/..." and a "~" anywhere else stay as written.
    if (path.starts_with("~/"))
        return home() + std::string(path.substr(1));
    return std::string(path);
}

std::string catalogue_server() {
    const char* env = std::getenv("NEROX_CATALOGUE_SERVER");
    return env && *env ? env : std::string(DEFAULT_CATALOGUE_SERVER);
}

} // namespace nerox::paths
