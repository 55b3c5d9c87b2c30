// Runs the installed notifyhelper inside the test bed and reads what the notification service saw.
// The suites need different test beds: Notification and CommandLine the default one, Action one whose
// notification service clicks action "1", BoundedEnd one without a notification service, whose
// place its own silent server takes.

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;

// When this binary is given this flag first, main records its remaining words instead of running
// tests, so it can serve as an action command.
constexpr const char* record_flag = "--record-args";
// Must match the label notifyhelper gives its single action button.
constexpr const char* button_label = "Открыть терминал";
// The program quits 500 ms after its notification is gone; allow for its exit on a busy machine.
constexpr double min_quit_delay = 0.49, max_quit_delay = 1.2;

std::string env(const char* name) {
    const char* value = g_getenv(name);
    // Failing here gives a hint about the test bed instead of building paths from a null value.
    if (!value)
        throw std::runtime_error(std::string(name) + " is not set: run inside testbed/run");
    return value;
}

std::string notifyhelper() {
    return env("NEROX_STORE_ROOT") + "/opt/nerox_store/store/notifyhelper";
}

// Each non-blank line of the journal is one JSON object. Entries with "summary" are Notify calls,
// entries with "signal" are signals sent, and both carry an "id". A missing file yields an empty
// list, because getline fails at once.
std::vector<json> journal() {
    std::vector<json> lines;
    std::ifstream in(env("TESTBED_DIR") + "/notifications.jsonl");
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(json::parse(line));
    return lines;
}

std::optional<json> notification_titled(const std::vector<json>& lines, const std::string& summary) {
    std::optional<json> found;
    for (const json& line : lines)
        if (line.contains("summary") && line["summary"] == summary) {
            // A second match is a non-fatal failure and the later entry is kept. This is why every
            // case uses a distinct title.
            EXPECT_FALSE(found) << "two notifications titled " << summary;
            found = line;
        }
    return found;
}

std::optional<json> signal_of(const std::vector<json>& lines, const json& notification,
                              const std::string& name) {
    // Returns the first signal with this name that refers to the notification's id.
    for (const json& line : lines)
        if (line.value("signal", "") == name && line["id"] == notification["id"])
            return line;
    return std::nullopt;
}

// Counts Notify entries only, since only those carry a summary.
std::size_t notify_count(const std::vector<json>& lines) {
    return std::count_if(lines.begin(), lines.end(),
                         [](const json& line) { return line.contains("summary"); });
}

std::string read_and_remove(const std::string& path) {
    gchar* text = nullptr;
    // An unreadable or missing file leaves text null, so the result is an empty string. The file
    // is then deleted, so that temporary files and records do not pile up.
    g_file_get_contents(path.c_str(), &text, nullptr, nullptr);
    std::string result = text ? text : "";
    g_free(text);
    unlink(path.c_str());
    return result;
}

// Describes one notifyhelper process: the words passed after the program path, its pid, the wait
// status set by the child watch, wall-clock start and end times, and the files that capture its
// stdout and stderr.
struct HelperRun {
    std::vector<std::string> args;
    GPid pid = 0;
    bool ended = false;
    int wait_status = 0;
    double start_time = 0, end_time = 0; // seconds since the epoch
    std::string out_path, err_path, out, err;

    bool exited_with(int code) const {
        // A run killed at the time limit is marked as not ended, and a run ended by a signal has
        // no exit code, so both fail here.
        return ended && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == code;
    }
};

double now() {
    // Wall-clock seconds, so a run's end time can be subtracted from the time stamps in the
    // journal.
    return g_get_real_time() / 1e6;
}

int open_output(std::string& path) {
    gchar* name = nullptr;
    GError* error = nullptr;
    // Creates a unique file in the temporary directory and returns an open descriptor. Its path
    // goes to the caller, so the output can be read and removed later.
    int fd = g_file_open_tmp("notifyhelper-XXXXXX.out", &name, &error);
    if (fd < 0) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }
    path = name;
    g_free(name);
    return fd;
}

void spawn(HelperRun& run) {
    // These pointers refer into program and run.args, which must stay alive and unchanged until
    // the spawn call returns.
    std::vector<char*> argv;
    std::string program = notifyhelper();
    argv.push_back(program.data());
    for (std::string& arg : run.args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out_fd = open_output(run.out_path), err_fd = open_output(run.err_path);
    GError* error = nullptr;
    // Output goes to files rather than pipes, so nothing has to be drained while the run is going
    // on. DO_NOT_REAP keeps the pid valid for the child watch.
    run.start_time = now();
    gboolean started = g_spawn_async_with_fds(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                                              nullptr, nullptr, &run.pid, -1, out_fd, err_fd, &error);
    // The child holds its own copies of the descriptors, so the parent's copies are closed at
    // once.
    close(out_fd);
    close(err_fd);
    if (!started) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot start notifyhelper: " + message);
    }
}

// Starts every run at once and waits until all have ended; a run still alive at the limit is killed
// and counts as not ended. The default main context keeps running meanwhile.
void run_all(std::vector<HelperRun>& runs, double limit_seconds) {
    struct Waiting {
        GMainLoop* loop;
        int remaining;
    } waiting{g_main_loop_new(nullptr, FALSE), 0};
    struct Watch {
        HelperRun* run;
        Waiting* waiting;
    };
    std::vector<Watch> watches;
    // The callbacks receive the addresses of these elements. Without the reserve, a later
    // push_back could reallocate and leave earlier watches pointing at freed memory.
    watches.reserve(runs.size());
    for (HelperRun& run : runs) {
        spawn(run);
        watches.push_back({&run, &waiting});
        ++waiting.remaining;
        g_child_watch_add(
            run.pid,
            [](GPid pid, gint status, gpointer data) {
                // Records the end, releases the pid, and stops the loop once the last outstanding
                // run has ended.
                auto* watch = static_cast<Watch*>(data);
                watch->run->end_time = now();
                watch->run->wait_status = status;
                watch->run->ended = true;
                g_spawn_close_pid(pid);
                if (--watch->waiting->remaining == 0)
                    g_main_loop_quit(watch->waiting->loop);
            },
            &watches.back());
    }
    auto quit = [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    };
    // The time limit is given in milliseconds, so 15 seconds become 15000. When it fires, the loop
    // stops even though runs are still outstanding.
    guint limit = g_timeout_add(static_cast<guint>(limit_seconds * 1000), quit, waiting.loop);
    g_main_loop_run(waiting.loop);
    // Runs remain only when the limit fired. The survivors are killed, and the loop runs again
    // until their watches report. They are then marked as not ended, so their exit checks fail.
    if (waiting.remaining > 0) {
        std::vector<bool> killed;
        for (HelperRun& run : runs)
            killed.push_back(!run.ended && kill(run.pid, SIGKILL) == 0);
        g_main_loop_run(waiting.loop); // SIGKILL ends them
        for (std::size_t i = 0; i < runs.size(); ++i)
            if (killed[i])
                runs[i].ended = false;
    } else {
        // Removes the pending limit, so that it cannot fire later on the loop that is freed just
        // below.
        g_source_remove(limit);
    }
    g_main_loop_unref(waiting.loop);
    for (HelperRun& run : runs) {
        run.out = read_and_remove(run.out_path);
        run.err = read_and_remove(run.err_path);
    }
}

// Brackets show word boundaries and empty words in failure messages, for example {"a", ""} gives
// "[a][]".
std::string words(const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& word : list)
        text += "[" + word + "]";
    return text;
}

// Checks the notification of a run: sent once with its icon, component and event, then closed with
// the given reason, after which the run ended 500 ms later with status 0.
void expect_shown_then_ended(const HelperRun& run, const std::vector<json>& lines, const json& notification,
                             int close_reason) {
    // In the freedesktop notification spec, urgency 1 is normal and close reason 1 means the
    // notification expired.
    EXPECT_TRUE(run.exited_with(0)) << "status " << run.wait_status << ", stderr: " << run.err;
    EXPECT_EQ(notification["icon"], "nerox-store");
    EXPECT_EQ(notification["hints"]["x-kde-appname"], "nerox_store");
    EXPECT_EQ(notification["hints"]["x-kde-eventId"], "test");
    EXPECT_EQ(notification["hints"]["urgency"], 1);
    std::optional<json> closed = signal_of(lines, notification, "NotificationClosed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["reason"], close_reason);
    // The time from the close signal to the exit. For example, a close at 100.00 s and an exit at
    // 100.52 s give 0.52, which lies inside the allowed range.
    double delay = run.end_time - (*closed)["time"].get<double>();
    EXPECT_GE(delay, min_quit_delay);
    EXPECT_LE(delay, max_quit_delay);
}

// All cases run at the same time and are told apart by their titles. An event given with -e still
// shows as "test", and stray positional words are ignored.
TEST(Notification, ShowsTitleTextAndIconThenEndsHalfASecondAfterTheClose) {
    const std::string default_text = "Это полное описание уведомления. Здесь может быть любой текст.";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string summary, body;
    };
    const std::vector<Case> cases = {
        {"no options", {}, "Краткий заголовок", default_text},
        {"short options",
         {"-t", "Обновления", "-m", "Доступно 3 обновления"},
         "Обновления",
         "Доступно 3 обновления"},
        {"long options", {"--title", "Long title", "--message", "Long text"}, "Long title", "Long text"},
        {"another event", {"-e", "other", "-t", "Other event"}, "Other event", default_text},
        {"stray arguments", {"stray", "-t", "Stray words", "more"}, "Stray words", default_text},
    };
    std::vector<HelperRun> runs;
    for (const Case& c : cases)
        runs.push_back({.args = c.args});
    run_all(runs, 15);
    const std::vector<json> lines = journal();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::optional<json> notification = notification_titled(lines, cases[i].summary);
        ASSERT_TRUE(notification);
        EXPECT_EQ((*notification)["body"], cases[i].body);
        EXPECT_EQ((*notification)["actions"], json::array());
        expect_shown_then_ended(runs[i], lines, *notification, 1);
    }
}

TEST(Notification, ActionButtonOnlyWhenTheActionValueHasACommand) {
    struct Case {
        std::string action;
        bool button;
    };
    // The value is split at ':' and the button appears only when the second part is non-empty.
    // "terminal:konsole:extra" uses "konsole", and an empty id such as ":konsole" still gets the
    // button.
    const std::vector<Case> cases = {
        {"", false},
        {"terminal", false},
        {"terminal:", false},
        {":konsole", true},
        {"terminal:konsole:extra", true},
        {"a:b", true},
    };
    std::vector<HelperRun> runs;
    for (std::size_t i = 0; i < cases.size(); ++i)
        runs.push_back({.args = {"-t", "action case " + std::to_string(i), "-a", cases[i].action}});
    run_all(runs, 15);
    const std::vector<json> lines = journal();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("action value '" + cases[i].action + "'");
        std::optional<json> notification = notification_titled(lines, "action case " + std::to_string(i));
        ASSERT_TRUE(notification);
        EXPECT_EQ((*notification)["actions"],
                  cases[i].button ? json::array({"1", button_label}) : json::array());
        expect_shown_then_ended(runs[i], lines, *notification, 1);
    }
}

TEST(CommandLine, HelpVersionAndErrorsEndWithoutANotification) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out, err;
    };
    const std::vector<std::string> help = {
        "Nerox Store Notification Tool",
        "-t, --title <title>",
        "Заголовок уведомления",
        "-m, --message <message>",
        "Текст уведомления",
        "-e, --event <event>",
        "Событие уведомления (по умолчанию: test)",
        "-a, --action <action>",
        // The help text wraps this description after "(например:".
        "Добавить кнопку действия (например:",
        "'terminal:konsole')",
    };
    // Help and version print to stdout and exit with 0. Unknown options and missing values print
    // to stderr and exit with 1.
    const std::vector<Case> cases = {
        {{"--help"}, 0, help, {}},
        {{"-h"}, 0, help, {}},
        {{"--version"}, 0, {"nerox_store"}, {}},
        {{"-t", "x", "--bogus"}, 1, {}, {"Unknown option 'bogus'."}},
        {{"-m"}, 1, {}, {"Missing value after '-m'."}},
    };
    // The journal is shared with the other suites, so only the growth in Notify entries during
    // these runs is checked.
    const std::size_t sent_before = notify_count(journal());
    std::vector<HelperRun> runs;
    for (const Case& c : cases)
        runs.push_back({.args = c.args});
    run_all(runs, 10);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(words(cases[i].args));
        EXPECT_TRUE(runs[i].exited_with(cases[i].status)) << "status " << runs[i].wait_status;
        for (const std::string& text : cases[i].out)
            EXPECT_NE(runs[i].out.find(text), std::string::npos) << text << " not in:\n" << runs[i].out;
        for (const std::string& text : cases[i].err)
            EXPECT_NE(runs[i].err.find(text), std::string::npos) << text << " not in:\n" << runs[i].err;
    }
    EXPECT_EQ(notify_count(journal()), sent_before);
}

// The action command of these cases is this test program, which records the words it was given.
TEST(Action, ClickStartsTheCommandWithItsWordsAsADetachedProcess) {
    const std::string recorder = TEST_PROGRAM;
    const std::string dir = env("TESTBED_DIR");
    auto record = [&](int i) { return dir + "/recorded-" + std::to_string(i); };
    // Builds "recorder --record-args FILE args" with the given spacing between words. When
    // clicked, it writes the words to record file i.
    auto command = [&](int i, const std::string& spacing, const std::string& args) {
        return recorder + spacing + record_flag + spacing + record(i) + spacing + args;
    };
    struct Case {
        const char* name;
        std::string action;
        bool button;
        std::optional<std::vector<std::string>> recorded; // none: the record must not appear
    };
    // The cases work as follows. Without a ':', the whole value is the id, so there is no command.
    // A third part is never used, so record 4 stays absent. A command of blanks still gets a
    // button, but it splits into no words and starts nothing.
    const std::vector<Case> cases = {
        {"no separator", command(0, " ", "one"), false, std::nullopt},
        {"empty command", "run:", false, std::nullopt},
        {"empty id", ":" + command(2, " ", "one"), true, std::vector<std::string>{"one"}},
        {"blanks and a third part",
         "run:  " + command(3, "   ", "one  two ") + ":" + command(4, " ", "three"), true,
         std::vector<std::string>{"one", "two"}},
        {"blanks only", "run:   ", true, std::nullopt},
    };
    std::vector<HelperRun> runs;
    for (std::size_t i = 0; i < cases.size(); ++i)
        runs.push_back({.args = {"-t", std::string("click: ") + cases[i].name, "-a", cases[i].action}});
    run_all(runs, 15);
    const std::vector<json> lines = journal();
    // A detached command may still be running when notifyhelper has ended.
    auto wait_for_record = [](const std::string& path) {
        // Polls at most 50 times 100 ms, about 5 seconds.
        for (int i = 0; i < 50 && !g_file_test(path.c_str(), G_FILE_TEST_EXISTS); ++i)
            g_usleep(100000);
        return read_and_remove(path);
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::optional<json> notification = notification_titled(lines, std::string("click: ") + cases[i].name);
        ASSERT_TRUE(notification);
        EXPECT_EQ((*notification)["actions"],
                  cases[i].button ? json::array({"1", button_label}) : json::array());
        EXPECT_EQ(signal_of(lines, *notification, "ActionInvoked").has_value(), cases[i].button);
        // In the spec, reason 2 means the user dismissed the notification. This test bed's service
        // clicks the action, so only runs with a button close this way.
        expect_shown_then_ended(runs[i], lines, *notification, cases[i].button ? 2 : 1);
        if (cases[i].recorded) {
            std::string expected;
            for (const std::string& word : *cases[i].recorded)
                expected += word + "\n";
            EXPECT_EQ(wait_for_record(record(i)), expected);
        }
    }
    // Record 0 had no button and record 4 sat in the unused third part, so neither may exist.
    for (int i : {0, 4})
        EXPECT_FALSE(g_file_test(record(i).c_str(), G_FILE_TEST_EXISTS)) << record(i);
}

// Owns the notification service's name, answers every call, and never reports a closing.
class SilentNotificationServer {
public:
    // Every Notify call gets this id, so the expected CloseNotification call carries the same
    // number.
    static constexpr guint32 notification_id = 7;

    SilentNotificationServer() {
        GError* error = nullptr;
        connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        check(error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, &error);
        check(error);
        // Only method calls are handled. This object is the user data, so it must outlive the
        // registration, which the destructor removes.
        static const GDBusInterfaceVTable vtable = {handle_call, nullptr, nullptr, {}};
        registration_ =
            g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                              node->interfaces[0], &vtable, this, nullptr, &error);
        g_dbus_node_info_unref(node);
        check(error);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* DO_NOT_QUEUE */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        check(error);
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        if (result != 1)
            throw std::runtime_error("the notification service's name is taken: run with --no-notifications");
    }
    ~SilentNotificationServer() {
        g_dbus_connection_unregister_object(connection_, registration_);
        g_object_unref(connection_);
    }

    std::vector<std::string> calls;

private:
    static constexpr const char* interface_xml = R"(<node>
      <interface name="org.freedesktop.Notifications">
        <method name="Notify">
          <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
          <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
          <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
        </method>
        <method name="CloseNotification"><arg type="u" direction="in"/></method>
        <method name="GetCapabilities"><arg type="as" direction="out"/></method>
        <method name="GetServerInformation">
          <arg type="s" direction="out"/><arg type="s" direction="out"/>
          <arg type="s" direction="out"/><arg type="s" direction="out"/>
        </method>
      </interface>
    </node>)";

    // Turns a GError into an exception and frees the error first.
    static void check(GError* error) {
        if (!error)
            return;
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error(message);
    }

    // Calls arrive while run_all's loop runs the default context. Notify and CloseNotification are
    // recorded, capabilities report actions and body, and any other method gets fixed server
    // information. No NotificationClosed signal is ever sent.
    static void handle_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<SilentNotificationServer*>(data);
        std::string name = method;
        if (name == "Notify") {
            self->calls.push_back(name);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notification_id));
        } else if (name == "CloseNotification") {
            guint32 id = 0;
            g_variant_get(parameters, "(u)", &id);
            self->calls.push_back(name + " " + std::to_string(id));
            // A null value sends an empty reply, matching the method's lack of outputs.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "GetCapabilities") {
            const gchar* capabilities[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
        } else {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "silent", "nerox tests", "1", "1.2"));
        }
    }

    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
};

TEST(BoundedEnd, ClosesItsNotificationAfterThirtySecondsWhenNoCloseIsReported) {
    SilentNotificationServer server;
    std::vector<HelperRun> runs = {{.args = {"-t", "never closed"}}};
    run_all(runs, 45);
    const HelperRun& run = runs[0];
    ASSERT_TRUE(run.exited_with(0)) << "ended " << run.ended << ", status " << run.wait_status;
    double lifetime = run.end_time - run.start_time;
    // The 30-second bound plus the 0.5-second quit delay gives at least 30.5 seconds. The
    // 45-second limit leaves room for the run to end on its own.
    EXPECT_GE(lifetime, 30.5);
    EXPECT_LE(lifetime, 32.5);
    // Deleting the notification must send exactly one CloseNotification with the id this server
    // handed out.
    EXPECT_EQ(
        words(server.calls),
        words({"Notify", "CloseNotification " + std::to_string(SilentNotificationServer::notification_id)}));
}

// Stands in for an action command: writes the words after "--record-args FILE" into FILE, one a line.
int record_args(int argc, char** argv) {
    std::string text;
    // The words start at argv[3]: argv[1] is the flag and argv[2] is the file. For example, "one
    // two" is written as "one\ntwo\n".
    for (int i = 3; i < argc; ++i)
        text += std::string(argv[i]) + "\n";
    // g_file_set_contents writes through a temporary file and renames it, so a reader that waits
    // for the file to exist never sees partial contents.
    return g_file_set_contents(argv[2], text.c_str(), -1, nullptr) ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // The recorder role is chosen before gtest parses the arguments, so the record flag is not
    // read as a test option.
    if (argc >= 3 && std::string(argv[1]) == record_flag)
        return record_args(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
