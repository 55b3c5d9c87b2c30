// The module's entry point, loaded at run time from the installed root as the store loads it.
#include "testbed_client.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

TEST(CommonLoad, LoadsTheSharedStateAndMakesItsTypesKnown) {
    // The user's package-manager cache folder exists already, so the load starts no setfacl.
    auto r = testbed::run_script("common-load", {},
                                 "mkdir -p \"$NEROX_STORE_ROOT/var/tmp/nerox-dnf/$USER-cache\" && exec " +
                                     std::string(COMMON_PROBE));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("load done; again: done"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("NeroxStore=known\nBgWorker=known\nparent=AdwApplicationWindow"), std::string::npos)
        << r.out;
    // The package layer's load made the log files.
    EXPECT_TRUE(fs::is_regular_file(r.dir / "root/var/tmp/nerox-dnf/nerox-store.log"));
    EXPECT_TRUE(fs::is_regular_file(r.dir / "root/var/tmp/nerox-dnf/nerox-store-dnf.log"));
    // The shared state's load asked the installer service once.
    auto calls = testbed::journal(r.dir / "installer.jsonl");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"], "status_auth");
    fs::remove_all(r.dir);
}

TEST(CommonLoad, AFailedLoadComesBackAsKindAndText) {
    auto r = testbed::run("common-no-installer", {"--no-installer"}, {COMMON_PROBE});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("load failed: DBusException: org.freedesktop.DBus.Error.ServiceUnknown: "),
              std::string::npos)
        << r.out;
    fs::remove_all(r.dir);
}

} // namespace
