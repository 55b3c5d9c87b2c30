// The test bed runner, run whole: what COMMAND finds inside, the journals it leaves, and that it
// cleans up after itself.
#include "testbed_client.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;
using testbed::journal;
using testbed::read_file;
using testbed::Run;

namespace {

// The pointers refer into argv's strings, so argv must outlive the returned vector and stay
// unchanged.
std::vector<char*> c_argv(std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (auto& a : argv)
        out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// A /proc file, empty when its process ended while it was read.
std::string proc_text(const fs::path& file) {
    try {
        return read_file(file);
    } catch (const std::exception&) {
        return {};
    }
}

// Processes whose environment marks them as members of the test bed in dir.
std::vector<int> members_of(const fs::path& dir) {
    std::vector<int> pids;
    std::string marker = "TESTBED_DIR=" + dir.string();
    // Only all-digit entries of /proc are processes. Other entries are skipped.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string env = proc_text(entry.path() / "environ");
        size_t start = 0;
        // environ holds NUL-terminated entries, and each one is compared whole, so a folder whose
        // path merely begins with dir does not match.
        for (size_t end; (end = env.find('\0', start)) != std::string::npos; start = end + 1)
            if (env.compare(start, end - start, marker) == 0)
                pids.push_back(std::stoi(name));
    }
    return pids;
}

// How many members of the test bed in dir run exactly this command line (arguments joined by blanks).
std::size_t members_running(const fs::path& dir, const std::string& command) {
    std::size_t n = 0;
    for (int pid : members_of(dir)) {
        // cmdline ends every argument with NUL, so "sleep 300" reads as "sleep 300 " after
        // replacement, which is why a blank is appended for the comparison.
        std::string line = proc_text("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line == command + " ")
            ++n;
    }
    return n;
}

const std::string& fixtures = testbed::fixtures_dir;

TEST(Runner, CommandReachesBothBusesTheStandInsAndAPreparedRoot) {
    // set -e makes the first failing step end the script with a non-zero status. The sleep lets
    // the 200 ms notification expire, so its NotificationClosed entry is in the journal before the
    // runner ends.
    testbed::Run r = testbed::run_script("buses", {}, R"SH(
        set -e
        gdbus call --system --dest org.nerox.local.Installer --object-path /org/nerox/local/Installer \
            --method org.nerox.local.Installer.status_auth
        gdbus call --system --dest org.nerox.installer.Starter --object-path /org/nerox/installer/Starter \
            --method org.nerox.installer.Starter.start
        gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
            --method org.freedesktop.Notifications.Notify nerox 0 nerox-store Title Body '[]' '{}' 200
        systemctl is-active nerox-local-installer-dbus.service
        sleep 0.8
        echo "home=$(ls -A "$HOME" | wc -l) lang=$LANGUAGE desktop=$DESKTOP_SESSION dir=$TESTBED_DIR"
        echo "conf=$(cat "$NEROX_STORE_ROOT/etc/dnf/dnf.conf") tmp=$(stat -c %a "$NEROX_STORE_ROOT/var/tmp")"
        test -d "$NEROX_STORE_ROOT/etc/yum.repos.d"
        test -f "$NEROX_STORE_ROOT/usr/share/locale/ru/LC_MESSAGES/nerox_store.mo"
    )SH");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("('authorized',)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("('ok',)"), std::string::npos);
    EXPECT_NE(r.out.find("(uint32 1,)"), std::string::npos);
    EXPECT_NE(r.out.find("\nactive\n"), std::string::npos);
    // The home folder must be empty, and the runner must set the language, desktop and TESTBED_DIR
    // to the kept folder.
    EXPECT_NE(r.out.find("home=0 lang=ru desktop=gnome dir=" + r.dir.string()), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("conf=[main] tmp=1777"), std::string::npos) << r.out;

    // gdbus looks the method up first; only the calls themselves matter here.
    std::vector<json> calls;
    for (const auto& call : journal(r.dir / "installer.jsonl"))
        if (call["interface"] != "org.freedesktop.DBus.Introspectable")
            calls.push_back(call);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["method"], "status_auth");
    EXPECT_EQ(calls[0]["interface"], "org.nerox.local.Installer");
    EXPECT_EQ(calls[1]["method"], "start");
    EXPECT_EQ(calls[1]["path"], "/org/nerox/installer/Starter");

    auto notes = journal(r.dir / "notifications.jsonl");
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[0]["summary"], "Title");
    EXPECT_EQ(notes[0]["icon"], "nerox-store");
    EXPECT_EQ(notes[1]["signal"], "NotificationClosed");
    EXPECT_EQ(notes[1]["reason"], 1);

    auto runs = journal(r.dir / "systemctl.jsonl");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"], json({"is-active", "nerox-local-installer-dbus.service"}));
    // The test bed was kept through --keep, so the test removes it itself.
    fs::remove_all(r.dir);
}

TEST(Runner, OptionsChangeWhatTheStandInsAnswer) {
    fs::path script = testbed::fresh_path("script.json");
    // The script makes the installer service answer status_auth with a fixed reply.
    std::ofstream(script) << R"SH({"methods": {"status_auth": {"reply": "('scripted',)"}}})SH";
    testbed::Run r = testbed::run_script("options",
                                         {"--installer-script", script.string(), "--no-notifications",
                                          "--unit-state", "inactive", "--desktop", "KDE-Plasma"},
                                         R"SH(
        gdbus call --system --dest org.nerox.local.Installer --object-path /org/nerox/local/Installer \
            --method org.nerox.local.Installer.status_auth
        systemctl is-active x; echo "systemctl=$?"
        gdbus call --session --dest org.freedesktop.Notifications --object-path /org/freedesktop/Notifications \
            --method org.freedesktop.Notifications.GetCapabilities >/dev/null 2>&1; echo "notifications=$?"
        echo "desktop=$DESKTOP_SESSION"
    )SH");
    // run_script waits for the runner, so the script file is no longer needed here.
    fs::remove(script);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("('scripted',)"), std::string::npos) << r.out;
    // An "inactive" unit state makes is-active print it and exit 3.
    EXPECT_NE(r.out.find("inactive\nsystemctl=3"), std::string::npos) << r.out;
    // With notifications turned off, no one owns the name and gdbus exits 1.
    EXPECT_NE(r.out.find("notifications=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("desktop=KDE-Plasma"), std::string::npos);

    // An empty unit state makes is-active print nothing, hence the empty brackets.
    testbed::Run none = testbed::run_script("no-installer", {"--no-installer", "--unit-state", ""}, R"SH(
        gdbus call --system --dest org.nerox.local.Installer --object-path /org/nerox/local/Installer \
            --method org.nerox.local.Installer.status_auth >/dev/null 2>&1; echo "installer=$?"
        echo "[$(systemctl is-active x)]"
    )SH");
    EXPECT_NE(none.out.find("installer=1"), std::string::npos) << none.out << none.err;
    EXPECT_NE(none.out.find("[]"), std::string::npos);
    fs::remove_all(r.dir);
    fs::remove_all(none.dir);
}

TEST(Runner, HttpsIsTrustedOnlyThroughTheTestAuthorityAndRepositoriesAreServed) {
    fs::path catalogue = testbed::fresh_path("catalogue.json");
    std::ofstream(catalogue) << R"SH({"SECTIONS": [], "ICON": "@TESTBED_URL@/files/x.svg"})SH";
    std::string probe = TESTBED_PROBE;
    testbed::Run r = testbed::run_script(
        "https",
        {"--catalogue", catalogue.string(), "--repo", "fix=" + fixtures + "/update", "--installed",
         fixtures + "/specs/nerox-sample-viewer-1.0.spec"},
        probe + R"SH( get "$TESTBED_URL/product/repositoriy2/API/export_v2/"; echo "trusted=$?"
        env -u SSL_CERT_FILE )SH" +
            probe + R"SH( get "$TESTBED_URL/product/repositoriy2/API/export_v2/"; echo "untrusted=$?"
        )SH" +
            probe + R"SH( get "$TESTBED_HTTP_URL/repos/fix/repodata/repomd.xml" >/dev/null; echo "repo=$?"
        echo "server=$NEROX_CATALOGUE_SERVER url=$TESTBED_URL"
        cat "$NEROX_STORE_ROOT/etc/yum.repos.d/fix.repo"
        rpm --root "$NEROX_STORE_ROOT" --dbpath /var/lib/rpm -q nerox-sample-viewer 2>/dev/null
    )SH");
    fs::remove(catalogue);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("trusted=0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("untrusted=1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("repo=0"), std::string::npos) << r.out;
    // The URL runs from after " url=" to the end of the echoed line.
    std::string url = r.out.substr(r.out.find(" url=") + 5);
    url = url.substr(0, url.find('\n'));
    EXPECT_TRUE(url.starts_with("https://127.0.0.1:")) << url;
    EXPECT_NE(r.out.find("server=" + url.substr(8)), std::string::npos);
    EXPECT_NE(r.out.find("\"ICON\": \"" + url + "/files/x.svg\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("baseurl=http://127.0.0.1:"), std::string::npos);
    EXPECT_NE(r.out.find("nerox-sample-viewer-1.0-1.noarch"), std::string::npos) << r.out;

    // The untrusted client gave up during the handshake, before any request.
    auto requests = journal(r.dir / "http.jsonl");
    // Only the trusted catalogue request and the plain-HTTP repository request reach the server.
    ASSERT_EQ(requests.size(), 2u) << read_file(r.dir / "http.jsonl");
    EXPECT_EQ(requests[0]["path"], "/product/repositoriy2/API/export_v2/");
    EXPECT_EQ(requests[1]["listener"], "http");
    fs::remove_all(r.dir);
}

TEST(Runner, PassesTheStatusOnAndLeavesNothingBehind) {
    testbed::Run plain = testbed::run_script("status", {}, "exit 7");
    EXPECT_EQ(plain.status, 7);

    // A detached grandchild and a command that outlives the time-out.
    testbed::Run late = testbed::run_script("timeout", {"--timeout", "2"}, "setsid sleep 300 & sleep 300");
    // 124 is the status the runner gives when its time-out ends the command. Both sleeps,
    // including the one detached with setsid, must be gone afterwards.
    EXPECT_EQ(late.status, 124);
    EXPECT_TRUE(members_of(late.dir).empty());

    // The runner itself ended from outside while its command runs.
    fs::path dir = testbed::fresh_path("killed");
    std::vector<std::string> argv = {NEROX_TESTBED_RUN,
                                     "--build-dir",
                                     NEROX_BUILD_DIR,
                                     "--keep",
                                     dir.string(),
                                     "--timeout",
                                     "60",
                                     "--",
                                     "bash",
                                     "-c",
                                     "setsid sleep 300 & sleep 300"};
    auto cargv = c_argv(argv);
    GPid pid = 0;
    // The child is not reaped automatically, so waitpid below can collect it after the signal.
    ASSERT_TRUE(g_spawn_async(nullptr, cargv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                              &pid, nullptr));
    // The command runs once both of its sleeps do; the runner's set-up starts short-lived members
    // of its own, so a mere count of members says nothing. Bounded by the runner's own waits for
    // its services, which a loaded machine can stretch.
    for (int i = 0; i < 2400 && members_running(dir, "sleep 300") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(members_running(dir, "sleep 300"), 2u) << "the test bed did not come up";
    // Besides the two sleeps, at least two more members, the services, share the marker.
    EXPECT_GE(members_of(dir).size(), 4u) << "the stand-ins run beside the command";
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // After SIGTERM and the wait, no process carrying this test bed's marker may remain.
    EXPECT_TRUE(members_of(dir).empty());

    // Without --keep the folder goes too.
    std::vector<std::string> bare = {NEROX_TESTBED_RUN,  "--build-dir", NEROX_BUILD_DIR, "--", "bash", "-c",
                                     "echo $TESTBED_DIR"};
    auto cbare = c_argv(bare);
    gchar* out = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, cbare.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr,
                             nullptr, nullptr));
    // The command echoes the folder the runner made, and the folder must be gone once the runner
    // has exited.
    std::string folder = g_strstrip(out);
    g_free(out);
    EXPECT_FALSE(folder.empty());
    EXPECT_FALSE(fs::exists(folder));
    for (const auto& d : {plain.dir, late.dir, dir})
        fs::remove_all(d);
}

} // namespace
