// Runs the installed store program whole inside one test bed (with a virtual display) and reads
// what it printed, notified, launched and left running. The main-window module is swapped per
// test: absent, a stand-in whose load fails, a folder in its place, or the real one.

#include "bed_support.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using bed::lines_of;
using bed::notifications;

// Target paths; bed::installed maps each one into the bed's root.
const std::string STORE = "/opt/nerox_store/store/__init__";
const std::string COMMON = "/opt/nerox_store/store/libcommon.so";
const std::string NOTIFYHELPER = "/opt/nerox_store/store/notifyhelper";
const std::string BANNER_ENTRY = "/usr/share/applications/org.nerox.store.banner.desktop";
const std::string BANNER_TEXT = "banner/__init__";
const std::string FAILING_TEXT = "<b>broken</b> \"module\" $HOME";

enum class Module { absent, failing, folder, real };

// The installer journal accumulates across tests, so callers compare counts taken before and after
// an action.
size_t starter_stops() {
    size_t n = 0;
    for (const json& call : bed::journal("installer.jsonl"))
        if (call["method"] == "stop" && call["path"] == "/org/nerox/installer/Starter")
            ++n;
    return n;
}

// The line of the start-up step that loads the main-window module, in the store's source.
int module_step_line() {
    std::ifstream in(std::string(NEROX_SOURCE_DIR) + "/store/nerox_store/startup.cpp");
    int number = 0;
    bool in_sequence = false;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // Stays true once the sequence has been entered.
        in_sequence = in_sequence || line.starts_with("void run_startup_sequence()");
        if (in_sequence && line == "    load_main_window_module();")
            return number;
    }
    return -1;
}

// Empty also when the process is gone: reading the environment of a process that has just ended
// fails in the middle (ESRCH), which the stream library raises.
std::string environ_value(pid_t pid, const std::string& name) {
    try {
        // /proc/PID/environ holds NAME=value entries, each ended by a NUL.
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        for (std::string setting; std::getline(in, setting, '\0');)
            if (setting.starts_with(name + "="))
                return setting.substr(name.size() + 1);
    } catch (const std::exception&) {
    }
    return {};
}

// Banners are killed with SIGKILL, then up to 5 s are given for them to vanish; a timeout is not
// reported.
void end_bed_banners() {
    for (pid_t pid : bed::bed_processes_with(BANNER_TEXT))
        kill(pid, SIGKILL);
    bed::wait_until([] { return bed::bed_processes_with(BANNER_TEXT).empty(); }, 5s);
}

class Store : public testing::Test {
protected:
    // Once for every suite of this program, before any test has changed the installation.
    static void SetUpTestSuite() {
        // The originals are kept inside the bed's folder, which all suites share.
        saved_ = fs::path(bed::env("TESTBED_DIR")) / "saved-installation";
        // A later suite, or a later program in the same bed, must not overwrite the originals with
        // files that tests have swapped.
        if (fs::exists(saved_))
            return;
        fs::create_directories(saved_);
        // The main-window module may not be built; notifyhelper must exist, or copy_file throws.
        if (fs::exists(bed::installed(COMMON)))
            fs::copy_file(bed::installed(COMMON), saved_ / "libcommon.so");
        fs::copy_file(bed::installed(NOTIFYHELPER), saved_ / "notifyhelper");
    }

    void SetUp() override { end_bed_banners(); }

    void TearDown() override {
        // Restores the installation whatever the test did: remove_all also removes a folder at the
        // module's path, and the real module is copied back only when one was saved.
        end_bed_banners();
        fs::remove_all(bed::installed(COMMON));
        if (has_real_module())
            fs::copy_file(saved_ / "libcommon.so", bed::installed(COMMON));
        use_recording_notifyhelper(false);
        // Removes the settings files the tests wrote, so that none reaches the next test.
        fs::remove_all(bed::env("HOME") + "/.config");
    }

    static bool has_real_module() { return fs::exists(saved_ / "libcommon.so"); }

    static void use_module(Module module) {
        const fs::path path = bed::installed(COMMON);
        // Cleared first because copy_file fails on an existing file and create_directory needs a
        // free path.
        fs::remove_all(path);
        switch (module) {
        case Module::absent:
            break;
        case Module::failing:
            fs::copy_file(FAILING_COMMON, path);
            break;
        case Module::folder:
            fs::create_directory(path);
            break;
        case Module::real:
            fs::copy_file(saved_ / "libcommon.so", path);
            break;
        }
    }

    // The recording stand-in writes its arguments, NUL-separated, to one file per run.
    static void use_recording_notifyhelper(bool recording) {
        const fs::path path = bed::installed(NOTIFYHELPER);
        fs::remove(path);
        if (recording) {
            // $$ is the shell's pid, so each run writes its own file; printf ends every argument
            // with a NUL.
            std::ofstream(path)
                << "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$TESTBED_DIR/notifyhelper-args.$$\"\n";
            chmod(path.c_str(), 0755);
        } else {
            fs::copy_file(saved_ / "notifyhelper", path);
        }
        // Old records are removed whichever helper gets installed, so every count starts at zero.
        for (const auto& entry : fs::directory_iterator(bed::env("TESTBED_DIR")))
            if (entry.path().filename().string().starts_with("notifyhelper-args."))
                fs::remove(entry.path());
    }

    // The runs come in directory order, which is unspecified; the tests check only the count, and
    // the content when there is a single run.
    static std::vector<std::vector<std::string>> recorded_notifyhelper_runs() {
        std::vector<std::vector<std::string>> runs;
        for (const auto& entry : fs::directory_iterator(bed::env("TESTBED_DIR"))) {
            if (!entry.path().filename().string().starts_with("notifyhelper-args."))
                continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<std::string> args;
            for (std::string arg; std::getline(in, arg, '\0');)
                args.push_back(arg);
            runs.push_back(args);
        }
        return runs;
    }

    static std::unique_ptr<bed::Child> start_store(const std::vector<std::string>& env = {}) {
        return bed::spawn({bed::installed(STORE)}, env);
    }

    // A loading screen already on screen, as after the store's own launch of it.
    static pid_t start_loading_screen() {
        // gio launch starts the desktop entry and is expected to end within 10 s; the banner is
        // then awaited as a process of this bed.
        auto launch = bed::spawn({"gio", "launch", bed::installed(BANNER_ENTRY)});
        EXPECT_TRUE(launch->wait(10s));
        std::vector<pid_t> banners;
        EXPECT_TRUE(
            bed::wait_until([&] { return !(banners = bed::bed_processes_with(BANNER_TEXT)).empty(); }, 10s));
        // -1 when no banner appeared; the failed expectations are recorded and the test goes on.
        return banners.empty() ? -1 : banners.front();
    }

    static void write_settings(const std::string& text) {
        fs::create_directories(bed::env("HOME") + "/.config/gtk-4.0");
        std::ofstream(bed::env("HOME") + "/.config/gtk-4.0/settings.ini") << text;
    }
    static std::string settings() {
        std::ifstream in(bed::env("HOME") + "/.config/gtk-4.0/settings.ini");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static inline fs::path saved_;
};

// The handler's output: the failure's text, then the place, the kind and text, and "DEBUG: ".
void expect_handler_lines(const std::string& out, const std::string& kind, const std::string& text) {
    // Exactly four lines, so any extra output from the store fails the check.
    const auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), 4u) << out;
    EXPECT_EQ(lines[0], text);
    EXPECT_EQ(lines[1], "Exception occurred in file: " + std::string(NEROX_SOURCE_DIR) +
                            "/store/nerox_store/startup.cpp, line: " + std::to_string(module_step_line()));
    EXPECT_EQ(lines[2], "Exception details: " + kind + ": " + text);
    EXPECT_EQ(lines[3], "DEBUG: " + text);
}

TEST_F(Store, AMissingModuleIsReportedNotifiedAndEndsTheLoadingScreenWithStatusOne) {
    use_module(Module::absent);
    // A gtk-modules line that must be gone afterwards shows the store runs its settings clean-up
    // before the load fails.
    write_settings("[Settings]\ngtk-modules=canberra-gtk-module\ngtk-theme-name=Adwaita\n");
    const pid_t banner = start_loading_screen();
    // Notifications accumulate across tests, so only the growth by one is checked.
    const size_t before = notifications().size();

    auto store = start_store({"GSK_RENDERER=cairo"});
    ASSERT_TRUE(store->wait(60s)) << store->out();
    EXPECT_EQ(store->status(), 1) << store->err();
    // The store's first output line is the failure text; an empty output yields "" instead of an
    // out-of-range index.
    const std::string text = lines_of(store->out()).empty() ? "" : lines_of(store->out())[0];
    EXPECT_NE(text.find(bed::installed(COMMON)), std::string::npos) << text;
    expect_handler_lines(store->out(), "ModuleNotFoundError", text);

    // Such a failure has no system error text: the one notification shows its text.
    const auto sent = notifications();
    ASSERT_EQ(sent.size(), before + 1);
    const json& n = sent.back();
    EXPECT_EQ(n["summary"], "Ошибка");
    EXPECT_EQ(n["body"], text);
    EXPECT_EQ(n["app_name"], "Магазин Nerox");
    EXPECT_EQ(n["replaces_id"], 0);
    EXPECT_EQ(n["icon"], bed::installed("/usr/share/icons/hicolor/64x64/apps/nerox-store.png"));
    EXPECT_EQ(n["actions"], json::array());
    EXPECT_EQ(n["hints"], json::object());
    // A timeout of 5000 ms.
    EXPECT_EQ(n["timeout"], 5000);

    // The banner's pid no longer shows the banner text: it is gone, or the pid has been reused.
    EXPECT_TRUE(bed::wait_until([&] { return !bed::command_line_holds(banner, BANNER_TEXT); }, 5s));
    EXPECT_TRUE(bed::bed_processes_with(BANNER_TEXT).empty());
    EXPECT_EQ(settings(), "[Settings]\ngtk-theme-name=Adwaita\n");
}

TEST_F(Store, AnOperatingSystemFailureOfTheModuleShowsTheSystemsText) {
    use_module(Module::folder);
    const size_t before = notifications().size();
    auto store = start_store();
    ASSERT_TRUE(store->wait(60s));
    EXPECT_EQ(store->status(), 1);
    // The system's text in the user's language, as the store has it.
    setlocale(LC_ALL, "");
    const std::string system_text = std::strerror(EISDIR);
    setlocale(LC_ALL, "C");
    // The full text printed by the handler; the notification below carries only the system's text.
    const std::string text = "[Errno 21] " + system_text + ": '" + bed::installed(COMMON) + "'";
    expect_handler_lines(store->out(), "IsADirectoryError", text);
    const auto sent = notifications();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back()["body"], system_text);
}

TEST_F(Store, PlasmaSessionsUseNotifyhelperWithTheTagCharactersRemovedFromTheMessageOnly) {
    use_module(Module::failing);
    // The session cases below expect notifyhelper only when DESKTOP_SESSION holds "plasma" in any
    // letter case.
    use_recording_notifyhelper(true);
    struct Case {
        const char* session;
        bool plasma;
    };
    const Case cases[] = {{"KDE-Plasma", true},
                          {"plasma", true},
                          {"/usr/share/xsessions/PLASMAwayland", true},
                          {"gnome", false},
                          {"", false}};
    for (const Case& c : cases) {
        // Each case installs a fresh recording helper, which also removes the previous case's
        // records.
        use_recording_notifyhelper(true);
        const size_t before = notifications().size();
        // Run through env, so the empty case sets DESKTOP_SESSION to an empty value instead of
        // unsetting it as spawn's "NAME=" would.
        auto store = bed::spawn({"env", std::string("DESKTOP_SESSION=") + c.session, bed::installed(STORE)});
        ASSERT_TRUE(store->wait(60s)) << c.session;
        EXPECT_EQ(store->status(), 1) << c.session << store->err();
        expect_handler_lines(store->out(), "ValueError", FAILING_TEXT);
        const auto runs = recorded_notifyhelper_runs();
        if (c.plasma) {
            ASSERT_EQ(runs.size(), 1u) << c.session;
            // The message loses every '<' and '>' while quotes and the dollar sign stay:
            // "<b>broken</b>" becomes "bbroken/b". The summary is passed unchanged.
            EXPECT_EQ(runs[0], (std::vector<std::string>{"-t", "Ошибка", "-m", "bbroken/b \"module\" $HOME"}))
                << c.session;
            EXPECT_EQ(notifications().size(), before) << c.session;
        } else {
            EXPECT_TRUE(runs.empty()) << c.session;
            const auto sent = notifications();
            ASSERT_EQ(sent.size(), before + 1) << c.session;
            // Outside such sessions the message goes over the bus with its markup kept as it is.
            EXPECT_EQ(sent.back()["body"], FAILING_TEXT) << c.session;
        }
    }
}

TEST_F(Store, OnPlasmaTheRealNotifyhelperShowsItAndTheStoreEndsAfterIt) {
    use_module(Module::failing);
    const size_t before = notifications().size();
    const auto started = std::chrono::steady_clock::now();
    auto store = start_store({"DESKTOP_SESSION=KDE-Plasma"});
    ASSERT_TRUE(store->wait(60s));
    EXPECT_EQ(store->status(), 1);
    // notifyhelper bounds its own life; the store's wait for it is bounded as well.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    const auto sent = notifications();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back()["summary"], "Ошибка");
    EXPECT_EQ(sent.back()["body"], "bbroken/b \"module\" $HOME");
    // No notifyhelper is left running once the store has ended.
    EXPECT_TRUE(bed::bed_processes_with("store/notifyhelper").empty());
}

TEST_F(Store, WhenTheSecondNotificationFailsTooTheStoreEndsWithItAndTheLoadingScreenStays) {
    use_module(Module::absent);
    struct Case {
        std::vector<std::string> env;
        std::string failure;
    };
    const Case cases[] = {
        {{"DESKTOP_SESSION=", "GSK_RENDERER=cairo"}, "KeyError: 'DESKTOP_SESSION'"},
        {{"DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus"}, "GLib.GError: "},
    };
    for (const Case& c : cases) {
        // The store launches its own banner in each case, so the previous one is ended first.
        end_bed_banners();
        const size_t before = notifications().size();
        auto store = start_store(c.env);
        ASSERT_TRUE(store->wait(60s));
        EXPECT_EQ(store->status(), 1);
        const auto lines = lines_of(store->out());
        // A single line: the failure text, without the handler's lines, which would otherwise
        // follow it.
        ASSERT_EQ(lines.size(), 1u) << store->out();
        EXPECT_NE(lines[0].find("libcommon.so"), std::string::npos);
        EXPECT_NE(store->err().find(c.failure), std::string::npos) << store->err();
        EXPECT_EQ(notifications().size(), before);

        // The loading screen that the store launched is still there, with the store's renderer.
        std::vector<pid_t> banners;
        ASSERT_TRUE(
            bed::wait_until([&] { return !(banners = bed::bed_processes_with(BANNER_TEXT)).empty(); }, 10s));
        // "ngl" although the first case passes "cairo": the banner gets the renderer the store
        // set. It is polled because environ reads empty while the banner is starting or gone.
        EXPECT_TRUE(bed::wait_until([&] { return environ_value(banners[0], "GSK_RENDERER") == "ngl"; }, 5s));
    }
}

// From here on the store gets past its start-up, which needs the real main-window module.
class StoreRuns : public Store {
protected:
    void SetUp() override {
        // The skip comes before Store::SetUp, so a skipped test changes nothing in the
        // installation.
        if (!has_real_module())
            GTEST_SKIP() << "the build has no main-window module (libcommon.so) yet";
        Store::SetUp();
        use_module(Module::real);
        GError* error = nullptr;
        session_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        // A failed connection leaves session_ null, which TearDown checks.
        ASSERT_TRUE(session_) << error->message;
    }
    void TearDown() override {
        if (session_)
            g_object_unref(session_);
        Store::TearDown();
    }

    // Whether the store comes to own the name; false at once when it ends first.
    static bool owns(GDBusConnection* bus, const char* name, bed::Child& store) {
        bool owned = false;
        bed::wait_until(
            [&] { return (owned = bed::name_owner(bus, name) == store.pid()) || !store.running(); }, 60s);
        return owned;
    }

    // Whether the store's activation comes to its end, the deferred-update check after the window
    // is shown; false at once when the store ends first.
    static bool activated(bed::Child& store) {
        // True only when the output shows the check's text while the store still runs; the store
        // ending makes wait_until return true but running() false.
        return bed::wait_until(
                   [&] { return store.out().find("отложенн") != std::string::npos || !store.running(); },
                   120s) &&
               store.running();
    }

    GDBusConnection* session_ = nullptr;
};

TEST_F(StoreRuns, ASecondStoreTakesTheIdOverAndTheFirstEnds) {
    auto first = start_store();
    ASSERT_TRUE(owns(session_, "org.nerox.store", *first)) << first->out() << first->err();
    // Both stores write and read the cache files of the one home folder: the second starts once
    // the first has read them.
    ASSERT_TRUE(activated(*first)) << first->out() << first->err();
    auto second = start_store();
    ASSERT_TRUE(first->wait(60s)) << first->out();
    // The first store hands the id over and ends normally with status 0.
    EXPECT_EQ(first->status(), 0) << first->err();
    ASSERT_TRUE(owns(session_, "org.nerox.store", *second)) << second->out() << second->err();
    EXPECT_TRUE(second->running());
    for (const auto* store : {first.get(), second.get()})
        EXPECT_EQ(store->out().find("org.nerox.extra.store"), std::string::npos) << store->out();
    kill(second->pid(), SIGINT);
    ASSERT_TRUE(second->wait(30s));
    // An interrupt of a store running under the first id is handled and gives status 1.
    EXPECT_EQ(second->status(), 1);
}

TEST_F(StoreRuns, AnInterruptWritesItsLineStopsTheInstallerAndEndsWithStatusOne) {
    auto store = start_store();
    ASSERT_TRUE(owns(session_, "org.nerox.store", *store)) << store->out() << store->err();
    const size_t stops = starter_stops();
    kill(store->pid(), SIGINT);
    ASSERT_TRUE(store->wait(30s));
    EXPECT_EQ(store->status(), 1) << store->err();
    // The interrupt line follows a blank line, or it is the whole output after a single line end
    // when nothing else was printed.
    EXPECT_TRUE(store->out().ends_with("\n\nПрервано пользователем\n") ||
                store->out() == "\nПрервано пользователем\n")
        << store->out();
    // The handler stopped the installer exactly once.
    EXPECT_EQ(starter_stops(), stops + 1);
}

TEST_F(StoreRuns, WhenTheFirstIdCannotBeOwnedTheStoreRunsUnderTheFallbackId) {
    // A session bus of its own that refuses the first id.
    const fs::path dir = bed::scratch("refusing-bus");
    // Everything is allowed on this bus except owning org.nerox.store.
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
           "<deny own=\"org.nerox.store\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
           "</policy></busconfig>\n";
    const std::string address = "unix:path=" + (dir / "bus").string();
    auto daemon = bed::spawn(
        {"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--address=" + address});
    // The daemon is usable once its socket file exists.
    ASSERT_TRUE(bed::wait_until([&] { return fs::exists(dir / "bus"); }, 10s)) << daemon->err();
    GError* error = nullptr;
    // The connection authenticates as a client and registers as a message-bus connection, so it
    // can ask for name owners.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_TRUE(bus) << error->message;

    auto store = start_store({"DBUS_SESSION_BUS_ADDRESS=" + address});
    EXPECT_TRUE(owns(bus, "org.nerox.extra.store", *store)) << store->out() << store->err();
    // The exact four lines the store prints before it tries the fallback id.
    EXPECT_EQ(store->out(), "старт с базовым ID неуспешный application_id=\"org.nerox.store\",\n"
                            "вероятно предыдущий запуск утилиты был неуспешный\n"
                            "необходимо проверить логи по пути /var/tmp/nerox-dnf/\n"
                            "пробуем application_id=\"org.nerox.extra.store\"\n");
    // An interrupt of the second attempt is not handled: the signal ends the store.
    const size_t stops = starter_stops();
    kill(store->pid(), SIGINT);
    ASSERT_TRUE(store->wait(30s));
    // Ended by the signal itself, with no interrupt line printed and no installer stop.
    EXPECT_TRUE(store->killed_by(SIGINT)) << store->status();
    EXPECT_EQ(store->out().find("Прервано"), std::string::npos);
    EXPECT_EQ(starter_stops(), stops);
    // The daemon is ended when its Child is dropped at the end of the test.
    g_object_unref(bus);
}

} // namespace
