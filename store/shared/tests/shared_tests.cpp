/*
 * Tests for the path settings, the OS error type and the failure guard. The path tests set
 * environment variables that the library reads, and the guard test captures standard output and
 * ends a death-test child.
 */
#include "nerox/errors.h"
#include "nerox/guard.h"
#include "nerox/paths.h"

#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

TEST(Paths, SystemPathsLieUnderTheRootAndHomeExpands) {
    // root() is read once per process; this test owns the variable before any other use.
    setenv("NEROX_STORE_ROOT", "/tmp/some-root//", 1);
    // HOME decides what a leading tilde expands to.
    setenv("HOME", "/home/tester", 1);
    // The trailing slashes, two here, are dropped from the root.
    EXPECT_EQ(nerox::paths::root(), "/tmp/some-root");
    EXPECT_EQ(nerox::paths::system(nerox::paths::DNF_CONF), "/tmp/some-root/etc/dnf/dnf.conf");
    // Only a tilde at the start expands; one further inside a path stays, as the last check shows.
    EXPECT_EQ(nerox::paths::expand_user("~/.nerox_store/apps.json"), "/home/tester/.nerox_store/apps.json");
    EXPECT_EQ(nerox::paths::expand_user("~"), "/home/tester");
    EXPECT_EQ(nerox::paths::expand_user("/abs/~/x"), "/abs/~/x");
}

TEST(Paths, CatalogueServerIsASettingWithADefault) {
    // Unset first, so the default is seen whatever the environment was; the value set next is
    // picked up by the following call.
    unsetenv("NEROX_CATALOGUE_SERVER");
    EXPECT_EQ(nerox::paths::catalogue_server(), nerox::paths::DEFAULT_CATALOGUE_SERVER);
    setenv("NEROX_CATALOGUE_SERVER", "127.0.0.1:4443", 1);
    EXPECT_EQ(nerox::paths::catalogue_server(), "127.0.0.1:4443");
}

TEST(Errors, OsErrorCarriesErrnoKindAndAReplaceableSystemText) {
    try {
        nerox::throw_os_error(ENOENT, "/nowhere");
        FAIL();
    } catch (nerox::OsError& e) {
        EXPECT_EQ(e.kind(), "FileNotFoundError");
        EXPECT_EQ(e.error_number(), ENOENT);
        // The message joins the errno number, the system's text and the quoted file name.
        EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/nowhere'");
        ASSERT_TRUE(e.strerror().has_value());
        EXPECT_EQ(*e.strerror(), "No such file or directory");
        // The system text can be cleared, after which strerror() reports no value.
        e.set_strerror(std::nullopt);
        EXPECT_FALSE(e.strerror().has_value());
    }
    // Error number 0 gives the generic kind and no system text.
    nerox::OsError none(0, "no number");
    EXPECT_EQ(none.kind(), "OSError");
    EXPECT_FALSE(none.strerror().has_value());
}

TEST(Guard, FailuresStopAtTheGuardAndExitEndsTheProcess) {
    testing::internal::CaptureStdout();
    // guard catches the failure, prints where it was thrown and its text to standard output, and
    // returns the fallback -1.
    int r = nerox::guard([]() -> int { throw nerox::Error("ValueError", "bad value"); }, -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r, -1);
    EXPECT_NE(out.find("Exception occurred in file: "), std::string::npos);
    EXPECT_NE(out.find("shared_tests.cpp, line: "), std::string::npos);
    EXPECT_NE(out.find("Exception details: bad value\n"), std::string::npos);

    EXPECT_EQ(nerox::guard([] { return 7; }, -1), 7);
    std::string seen;
    // A thrown value that is not an exception, an int here, reaches the handler as a
    // std::exception reading unknown failure.
    nerox::guard_with([] { throw 42; }, [&](const std::exception& e) { seen = e.what(); });
    EXPECT_EQ(seen, "unknown failure");

    // Exit is not treated as a failure: the process ends with its code, checked in a death-test
    // child.
    EXPECT_EXIT(nerox::guard([] { throw nerox::Exit{255}; }), testing::ExitedWithCode(255), "");
}

} // namespace
