// Runs inside a test bed: "load" loads the package layer and prints its state; "rpm NAME..."
// asks the RPM database; "repos ID..." asks repo_is_enabled before and after a base exists.
#include "constants/constants.h"
#include "nerox/dnf/base.h"
#include "nerox/repr.h"
#include "pkgbridge/pkgbridge.h"

#include <iostream>
#include <string>

namespace {

int run(int argc, char** argv) {
    // Dispatches on argv[1]. A missing or unknown word prints the usage and returns 2.
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "load") {
        pkgbridge::load();
        // load is called a second time, so the state printed is the one after a repeated load.
        pkgbridge::load();
        std::cout << "who=" << pkgbridge::who.value_or("<none>") << "\n"
                  << "base_cache=" << pkgbridge::base_cache << "\n"
                  << "setfacl=" << (pkgbridge::setfacl ? "started" : "none") << "\n"
                  << "use_refresh=" << pkgbridge::use_refresh
                  << " installed=" << pkgbridge::installed_list.size()
                  << " updates=" << pkgbridge::updates_list->size() << std::endl;
        return 0;
    }
    if (what == "rpm") {
        pkgbridge::load();
        for (int i = 2; i < argc; ++i) {
            const bool installed = pkgbridge::is_rpm_package_installed(argv[i]);
            // The bool prints as 1 or 0, since cout is not set to boolalpha.
            std::cout << "rpm " << nerox::repr(argv[i]) << "=" << installed << std::endl;
        }
        return 0;
    }
    if (what == "repos") {
        // Asked before any base is set. Whether it answers or fails, the outcome is printed and
        // the probe goes on.
        try {
            pkgbridge::repo_is_enabled("any");
            std::cout << "no base: answered" << std::endl;
        } catch (const std::exception& e) {
            std::cout << "no base: " << nerox::describe_failure(e) << std::endl;
        }
        // Builds a base with every repository read and installs it as constants::base_dnf, so the
        // later calls have a base to ask.
        auto base = std::make_shared<nerox::dnf::Base>();
        base->read_all_repos();
        constants::base_dnf = base;
        for (int i = 2; i < argc; ++i)
            std::cout << "repo " << argv[i] << "=" << pkgbridge::repo_is_enabled(argv[i]) << std::endl;
        return 0;
    }
    std::cerr << "usage: state_probe load | rpm NAME... | repos ID..." << std::endl;
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // Any std::exception escaping run is printed on stdout with "failed:", and the probe exits
        // with 1.
        std::cout << "failed: " << nerox::describe_failure(e) << std::endl;
        return 1;
    }
}
