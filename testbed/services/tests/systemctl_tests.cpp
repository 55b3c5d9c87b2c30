#include "bus_testbed.h"

#include <gtest/gtest.h>
#include <optional>

namespace testbed_tests {
namespace {

struct Outcome {
    std::string out, err;
    int status;
};

Outcome run_systemctl(const std::vector<std::string>& args, const std::optional<std::string>& testbed_dir) {
    std::vector<std::string> argv{program("systemctl", "testbed-systemctl")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv;
    for (std::string& a : argv)
        c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    // The inherited variable is removed first, so a value in the test's own environment can never
    // reach the child when nullopt is passed.
    gchar** env = g_environ_unsetenv(g_get_environ(), "TESTBED_DIR");
    if (testbed_dir)
        env = g_environ_setenv(env, "TESTBED_DIR", testbed_dir->c_str(), TRUE);
    gchar *out = nullptr, *err = nullptr;
    gint wait_status = 0;
    GError* error = nullptr;
    // Status stays -1 when spawning fails or the child ends without exiting normally, for example
    // by a signal.
    Outcome run{"", "", -1};
    if (g_spawn_sync(nullptr, c_argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &wait_status,
                     &error)) {
        run = {out, err, WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1};
    } else {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    g_free(out);
    g_free(err);
    g_strfreev(env);
    return run;
}

TEST(Systemctl, PrintsTheUnitStateAndExitsAsIsActiveWould) {
    struct Case {
        std::optional<std::string> unit_state; // nullopt: no file
        const char* out;
        int status;
    };
    // Status 0 comes only from "active" with or without one trailing newline, or from an absent
    // file, which reads as "active\n". An empty file or extra lines give 3.
    const Case cases[] = {
        {std::nullopt, "active\n", 0},
        {"active\n", "active\n", 0},
        {"active", "active", 0},
        {"inactive\n", "inactive\n", 3},
        {"", "", 3},
        {"failed\nactive\n", "failed\nactive\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.unit_state ? "unit state '" + *c.unit_state + "'" : "no unit state");
        TempDir dir;
        if (c.unit_state)
            write_file(dir.file("unit-state"), *c.unit_state);
        // The unit name holds a blank, and the journal must show it as one argument.
        Outcome run = run_systemctl({"is-active", "nerox installer.service"}, dir.path());
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(read_journal(dir.file("systemctl.jsonl")),
                  (std::vector<ordered_json>{{{"args", {"is-active", "nerox installer.service"}}}}));
    }
}

TEST(Systemctl, AppendsOneLinePerRunAndNeedsItsFolder) {
    TempDir dir;
    run_systemctl({"restart", "a.service"}, dir.path());
    // A run without arguments is still journalled, as an empty array.
    run_systemctl({}, dir.path());
    EXPECT_EQ(
        read_journal(dir.file("systemctl.jsonl")),
        (std::vector<ordered_json>{{{"args", {"restart", "a.service"}}}, {{"args", ordered_json::array()}}}));

    Outcome run = run_systemctl({"is-active", "a.service"}, std::nullopt);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("TESTBED_DIR"), std::string::npos) << run.err;
}

} // namespace
} // namespace testbed_tests
