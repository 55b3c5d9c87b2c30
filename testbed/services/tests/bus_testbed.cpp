/*
 * Implements the helpers of bus_testbed.h and the test program's main. A global test environment
 * starts a system and a session dbus-daemon, reads the address each prints and exports it in the
 * standard variable before any test asks GIO for a bus, so the cached connections of system_bus
 * and session_bus reach these daemons. Child forks programs with their output in files, which
 * tests poll together with the exit status under bounded waits. call sends raw messages and turns
 * replies into Answer values. SignalRecorder only fills up while the default main context runs,
 * which spin_until provides; read_journal checks and strips each line's leading time.
 */
#include "bus_testbed.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testbed_tests {

namespace {

// Taken at static initialisation, before any test runs; read_journal accepts journal times down to
// one second before it.
const double program_start = now();

// A signal death maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137, so one int covers
// both ways of ending.
int decode_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Inherited entries whose name any extra entry also sets are dropped and the extras appended, e.g.
// an inherited DBUS_SYSTEM_BUS_ADDRESS=a with the extra DBUS_SYSTEM_BUS_ADDRESS=b leaves only b.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : extra)
            replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers aim into texts, so texts must live unchanged until execve; the trailing null ends
// the array as execve requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& t : texts)
        result.push_back(t.data());
    result.push_back(nullptr);
    return result;
}

// The two buses of the whole program, from the configuration files the test bed ships.
class BusEnvironment : public testing::Environment {
public:
    // A failed start only records a failure, so HasFailure is checked after both and turns it into
    // a fatal one.
    void SetUp() override {
        dir_ = std::make_unique<TempDir>();
        system_ = start("system", "DBUS_SYSTEM_BUS_ADDRESS");
        session_ = start("session", "DBUS_SESSION_BUS_ADDRESS");
        if (testing::Test::HasFailure())
            GTEST_FAIL() << "no test buses, no tests";
    }

    // The daemons go before the folder that holds their sockets and output files.
    void TearDown() override {
        system_.reset();
        session_.reset();
        dir_.reset();
    }

private:
    // The socket and the output prefix share the path dir/name, giving dir/system, dir/system.out
    // and dir/system.err. The first stdout line is the address; it waits up to 5 s for that line
    // or the daemon's exit, and returns the daemon even on failure so its destructor reaps it.
    std::unique_ptr<Child> start(const std::string& name, const char* variable) {
        auto daemon = std::make_unique<Child>(
            std::vector<std::string>{
                "/usr/bin/dbus-daemon", "--config-file=" + source_file("testbed/dbus/" + name + ".conf"),
                "--nofork", "--print-address=1", "--address=unix:path=" + dir_->file(name)},
            dir_->file(name));
        std::string address;
        bool up = spin_until(
            [&] {
                std::string out = daemon->out();
                address = out.substr(0, out.find('\n'));
                return out.find('\n') != std::string::npos || daemon->exited();
            },
            5);
        if (!up || address.empty()) {
            ADD_FAILURE() << "the " << name << " bus did not start: " << daemon->err();
            return daemon;
        }
        // Overwrites any inherited value, so both GIO in this process and every later Child use
        // the test bus.
        setenv(variable, address.c_str(), 1);
        return daemon;
    }

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Child> system_, session_;
};

// Returns null after recording a failure when the bus cannot be reached.
GDBusConnection* bus(GBusType type) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(type, nullptr, &error);
    if (!connection) {
        ADD_FAILURE() << "no bus: " << error->message;
        g_error_free(error);
        return nullptr;
    }
    // The buses end before the program does: that must not end the program.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

void on_signal(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
               const gchar* member, GVariant* parameters, gpointer data) {
    // Drops the daemon's own signals, such as NameOwnerChanged, so recorders see only what
    // services emit.
    if (g_strcmp0(sender, "org.freedesktop.DBus") == 0)
        return;
    // Printed with types, the same text format as Answer::body.
    gchar* args = g_variant_print(parameters, TRUE);
    static_cast<SignalRecorder*>(data)->signals.push_back({now(), sender, path, interface, member, args});
    g_free(args);
}

} // namespace

std::string program(const std::string& folder, const std::string& name) {
    return std::string(NEROX_BUILD_DIR) + "/testbed/services/" + folder + "/" + name;
}

std::string source_file(const std::string& relative) {
    return std::string(NEROX_SOURCE_DIR) + "/" + relative;
}

TempDir::TempDir() {
    // On failure path_ stays empty and the destructor removes nothing.
    gchar* dir = g_dir_make_tmp("testbed-services-XXXXXX", nullptr);
    path_ = dir ? dir : "";
    g_free(dir);
    if (path_.empty())
        ADD_FAILURE() << "cannot make a temporary folder";
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

Child::Child(const std::vector<std::string>& argv, const std::string& output_prefix,
             const std::vector<std::string>& extra_env)
    : out_file_(output_prefix + ".out"), err_file_(output_prefix + ".err") {
    // Arguments and environment are built before fork, so the child only calls open, dup2, execve
    // and _exit before the exec.
    std::vector<std::string> args = argv, env = environment_with(extra_env);
    std::vector<char*> c_args = pointers(args), c_env = pointers(env);
    pid_ = fork();
    if (pid_ == 0) {
        // The child gets SIGKILL when the forking thread ends, so a crashed test program leaves no
        // daemons or services behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // execve does no PATH search, so argv[0] must be a full path; status 127 then marks a
        // failed exec.
        execve(c_args[0], c_args.data(), c_env.data());
        _exit(127);
    }
    if (pid_ < 0)
        ADD_FAILURE() << "cannot fork: " << std::strerror(errno);
}

Child::~Child() {
    if (pid_ > 0 && !exited()) {
        kill(pid_, SIGKILL);
        wait_exit(5);
    }
}

// A reaped process cannot be waited for again, so its status is cached; a failed fork counts as
// exited so that waits end at once.
bool Child::exited() {
    if (status_ || pid_ <= 0)
        return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = decode_status(status);
    return status_.has_value();
}

// Polls every 5 ms without running the main context.
std::optional<int> Child::wait_exit(double seconds) {
    double deadline = now() + seconds;
    while (!exited() && now() < deadline)
        g_usleep(5000);
    return status_;
}

// Returns the status after SIGTERM if it comes within 5 s, else kills and waits 5 s more; -1 if
// even that does not reap it.
int Child::stop() {
    if (!exited())
        kill(pid_, SIGTERM);
    if (auto status = wait_exit(5))
        return *status;
    kill(pid_, SIGKILL);
    return wait_exit(5).value_or(-1);
}

std::string Child::out() const {
    return read_file(out_file_);
}
std::string Child::err() const {
    return read_file(err_file_);
}

double now() {
    return g_get_real_time() / 1e6;
}

// done() is checked before each blocking iteration, so it holds on return unless the result is
// false.
bool spin_until(const std::function<bool()>& done, double seconds) {
    // A ticking source so that a blocking iteration always wakes up to look again.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    double deadline = now() + seconds;
    bool ok;
    while (!(ok = done()) && now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return ok;
}

GDBusConnection* system_bus() {
    // Made once per process and never released, sharing GIO's cached connection.
    static GDBusConnection* connection = bus(G_BUS_TYPE_SYSTEM);
    return connection;
}

GDBusConnection* session_bus() {
    static GDBusConnection* connection = bus(G_BUS_TYPE_SESSION);
    return connection;
}

// An error reply, such as for a name without owner, and a 2 s timeout both give "".
std::string name_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply)
        return "";
    const gchar* owner;
    g_variant_get(reply, "(&s)", &owner);
    std::string result = owner;
    g_variant_unref(reply);
    return result;
}

// Polls every 10 ms for up to 5 s; with owned true it ends once the owner is non-empty, with false
// once it is empty.
bool wait_for_owner(GDBusConnection* bus, const char* name, bool owned, Child* child) {
    double deadline = now() + 5;
    while (now() < deadline) {
        if (name_owner(bus, name).empty() != owned)
            return true;
        if (child && child->exited())
            return false;
        g_usleep(10000);
    }
    return false;
}

GDBusMessage* method_call(const char* destination, const char* path, const char* interface,
                          const char* member, const char* args) {
    GDBusMessage* message = g_dbus_message_new_method_call(destination, path, interface, member);
    // Unparsable args are recorded as a failure and the message goes out without a body.
    if (args) {
        GError* error = nullptr;
        GVariant* body = g_variant_parse(nullptr, args, nullptr, nullptr, &error);
        if (!body) {
            ADD_FAILURE() << "bad arguments " << args << ": " << error->message;
            g_error_free(error);
        } else {
            g_dbus_message_set_body(message, body);
        }
    }
    return message;
}

// Consumes both reply and error. With no reply, timed_out says whether the call ran out of time;
// an error reply gives its name and its first string argument; a method return prints its body,
// "()" when it has none, as for Ping.
Answer to_answer(GDBusMessage* reply, GError* error) {
    Answer answer;
    if (!reply) {
        answer.timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        answer.error_message = error ? error->message : "";
        g_clear_error(&error);
        return answer;
    }
    GVariant* body = g_dbus_message_get_body(reply);
    if (g_dbus_message_get_message_type(reply) == G_DBUS_MESSAGE_TYPE_ERROR) {
        answer.error = g_dbus_message_get_error_name(reply);
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
            const gchar* text;
            g_variant_get(body, "(&s)", &text);
            answer.error_message = text;
        }
    } else {
        gchar* text = body ? g_variant_print(body, TRUE) : g_strdup("()");
        answer.body = text;
        g_free(text);
    }
    g_object_unref(reply);
    return answer;
}

Answer call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
            const char* member, const char* args, int timeout_ms) {
    GDBusMessage* message = method_call(destination, path, interface, member, args);
    GError* error = nullptr;
    // The synchronous send does not dispatch the default main context, so signals arriving
    // meanwhile reach recorders only when the context runs later.
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_sync(
        bus, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout_ms, nullptr, nullptr, &error);
    g_object_unref(message);
    return to_answer(reply, error);
}

SignalRecorder::SignalRecorder(GDBusConnection* bus)
    : bus_(bus), id_(g_dbus_connection_signal_subscribe(bus, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                        G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr)) {
}

SignalRecorder::~SignalRecorder() {
    g_dbus_connection_signal_unsubscribe(bus_, id_);
    // Delivery already queued for this recorder must not outlive it.
    while (g_main_context_iteration(nullptr, FALSE))
        ;
}

std::vector<Signal> SignalRecorder::named(const std::string& member) const {
    std::vector<Signal> result;
    for (const Signal& s : signals)
        if (s.member == member)
            result.push_back(s);
    return result;
}

bool SignalRecorder::wait_for(const std::string& member, std::size_t count, double seconds) {
    return spin_until([&] { return named(member).size() >= count; }, seconds);
}

// A file that does not exist yet reads as "", which start relies on while a daemon has not written
// its address.
std::string read_file(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        ADD_FAILURE() << "cannot write " << file;
}

// A final line without a newline is kept; a trailing newline adds no empty line.
std::vector<std::string> read_lines(const std::string& file) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<ordered_json> read_journal(const std::string& file) {
    // A line must begin with {"time": and a number with exactly six decimals followed by , or },
    // e.g. {"time":12.345678,"id":1}.
    static const std::regex time_first(R"(^\{"time":([0-9]+\.[0-9]{6})[,}])");
    std::vector<ordered_json> lines;
    for (const std::string& text : read_lines(file)) {
        std::smatch m;
        if (!std::regex_search(text, m, time_first)) {
            ADD_FAILURE() << "journal line without a leading time in microseconds: " << text;
            continue;
        }
        double time = std::stod(m[1]);
        // The time must lie between one second before the program started and one second after
        // now.
        EXPECT_GE(time, program_start - 1) << text;
        EXPECT_LE(time, now() + 1) << text;
        ordered_json line = ordered_json::parse(text);
        line.erase("time");
        lines.push_back(line);
    }
    return lines;
}

} // namespace testbed_tests

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // GLib criticals and errors abort the run instead of passing as log messages.
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    // gtest takes ownership of the environment and runs its SetUp before the first test.
    testing::AddGlobalTestEnvironment(new testbed_tests::BusEnvironment);
    return RUN_ALL_TESTS();
}
