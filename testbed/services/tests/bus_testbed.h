#pragma once

// A small test bed for the bus stand-ins: two private dbus-daemons started once for the whole
// program (GIO caches its bus connections, so the addresses are process-wide), child
// processes with bounded waits, raw method calls and a signal recorder.

#include <functional>
#include <gio/gio.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testbed_tests {

using nlohmann::ordered_json;

// A built stand-in where the test bed runner looks for it.
std::string program(const std::string& folder, const std::string& name);
// A file of the source tree, by its path from the top.
std::string source_file(const std::string& relative);

class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A child process with stdin from /dev/null and stdout and stderr in PREFIX.out and PREFIX.err.
// It dies with the test program; the destructor kills it if it still runs.
class Child {
public:
    // extra_env entries are "NAME=value" and replace the inherited ones.
    Child(const std::vector<std::string>& argv, const std::string& output_prefix,
          const std::vector<std::string>& extra_env = {});
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    bool exited();
    // The exit status (128 + N after signal N), or nullopt if it still runs after `seconds`.
    std::optional<int> wait_exit(double seconds);
    // SIGTERM, then up to 5 s for the exit, then SIGKILL.
    int stop();
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_;
    std::optional<int> status_;
    std::string out_file_, err_file_;
};

double now();
// Runs the default main context until done() holds; false if `seconds` pass first.
bool spin_until(const std::function<bool()>& done, double seconds);

// The test bed's buses, as this process's cached connections.
GDBusConnection* system_bus();
GDBusConnection* session_bus();

// The unique name owning `name`, "" when none.
std::string name_owner(GDBusConnection* bus, const char* name);
// Waits up to 5 s until `name` is owned (or free); stops early when `child` has exited.
bool wait_for_owner(GDBusConnection* bus, const char* name, bool owned, Child* child = nullptr);

struct Answer {
    std::string body;  // the reply's arguments as GVariant text with its types
    std::string error; // the D-Bus error name, "" for a method return
    std::string error_message;
    bool timed_out = false;
};

// A method call as a raw message: `interface` may be null, `args` is GVariant tuple text or null.
GDBusMessage* method_call(const char* destination, const char* path, const char* interface,
                          const char* member, const char* args = nullptr);
Answer to_answer(GDBusMessage* reply, GError* error);
Answer call(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
            const char* member, const char* args = nullptr, int timeout_ms = 5000);

struct Signal {
    double time;
    std::string sender, path, interface, member, args;
};

// Records every signal on a bus that does not come from the bus itself.
class SignalRecorder {
public:
    explicit SignalRecorder(GDBusConnection* bus);
    SignalRecorder(const SignalRecorder&) = delete;
    SignalRecorder& operator=(const SignalRecorder&) = delete;
    ~SignalRecorder();
    std::vector<Signal> named(const std::string& member) const;
    // Spins until `count` signals of that member have come, up to `seconds`.
    bool wait_for(const std::string& member, std::size_t count, double seconds = 5);

    std::vector<Signal> signals;

private:
    GDBusConnection* bus_;
    guint id_;
};

std::string read_file(const std::string& file);
void write_file(const std::string& file, const std::string& text);
std::vector<std::string> read_lines(const std::string& file);
// The journal's lines as JSON, each without its "time".
std::vector<ordered_json> read_journal(const std::string& file);

} // namespace testbed_tests
