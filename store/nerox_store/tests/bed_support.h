#pragma once

// For test programs that run inside one test bed (testbed/run) and start the installed programs
// themselves: bounded waits, processes of this bed, the session bus.

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace bed {

using namespace std::chrono_literals;

// A variable the test bed sets; fails when the program does not run inside one.
std::string env(const char* name);

// An absolute path of the target system inside the bed's root.
std::string installed(const std::string& absolute);

// A fresh folder of this test program (mode 0755, so that other users can reach into it).
std::filesystem::path scratch(const std::string& name);

// A started program, its standard output and error in files. Killed and reaped when dropped.
class Child {
public:
    Child(pid_t pid, std::filesystem::path out, std::filesystem::path err);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Waits for the program's end, at most `bound`; false when it still runs.
    bool wait(std::chrono::milliseconds bound);
    bool running();
    // Exit status, or 128 + the signal that ended it; only after wait() returned true.
    int status() const { return status_; }
    bool killed_by(int signal) const { return signaled_ && signal_ == signal; }
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_;
    std::filesystem::path out_, err_;
    bool ended_ = false, signaled_ = false;
    int status_ = -1, signal_ = 0;
};

// Starts argv with the bed's environment plus `extra` ("NAME=value"; "NAME=" alone unsets NAME).
std::unique_ptr<Child> spawn(const std::vector<std::string>& argv,
                             const std::vector<std::string>& extra = {});

// Runs argv to its end and returns its standard output; fails when it cannot be started.
std::string output_of(const std::vector<std::string>& argv);

// Polls `ready` every 50 ms for at most `bound`.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound);

// Processes of this test bed (TESTBED_DIR in their environment) whose command line holds `text`.
std::vector<pid_t> bed_processes_with(const std::string& text);

// Whether the process holds `text` in its command line (false when it is gone).
bool command_line_holds(pid_t pid, const std::string& text);

// The process that owns `name` on the bus, if any.
std::optional<pid_t> name_owner(GDBusConnection* bus, const char* name);

// The lines of a journal in the bed's folder.
std::vector<nlohmann::json> journal(const std::string& file);

// The notifications sent to the bed's notification service (its journal's Notify entries).
std::vector<nlohmann::json> notifications();

// The lines of a program's output, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

// Windows of the bed's display (DISPLAY), as xwininfo and xprop see them. A window id is the hex
// text that xwininfo prints.

// The windows whose name is exactly `title`, in the order of the window tree.
std::vector<std::string> windows_titled(const std::string& title);

// Whether the window is mapped and viewable; false when it is gone.
bool window_viewable(const std::string& id);

// The atoms of the window's _NET_WM_STATE, such as "_NET_WM_STATE_FULLSCREEN"; none when the
// window has no such property or is gone.
std::vector<std::string> window_state(const std::string& id);

} // namespace bed
