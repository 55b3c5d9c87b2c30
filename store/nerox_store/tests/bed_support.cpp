/*
 * Test-bed helpers: they start the installed store as a child process with its output in files
 * under TESTBED_DIR, poll conditions every 50 ms, read the bed's JSON-lines journals, find this
 * bed's processes through /proc and read windows on the X display through xwininfo and xprop. A
 * Child learns that its process ended only in running(), which reaps it once and keeps the result,
 * so wait(), status and the destructor all depend on that one call. Every path comes from
 * TESTBED_DIR or NEROX_STORE_ROOT, and env throws when either is unset.
 */
#include "bed_support.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <glib.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace bed {

// A missing variable throws instead of giving an empty text, so no path is built relative to the
// root folder by mistake.
std::string env(const char* name) {
    const char* value = g_getenv(name);
    if (!value)
        throw std::runtime_error(std::string(name) + " is not set: run inside testbed/run");
    return value;
}

std::string installed(const std::string& absolute) {
    return env("NEROX_STORE_ROOT") + absolute;
}

fs::path scratch(const std::string& name) {
    // The counter gives a new folder even for a repeated name: two calls with "home-a" make
    // "scratch-home-a-1" and "scratch-home-a-2".
    static int counter = 0;
    fs::path dir = fs::path(env("TESTBED_DIR")) / ("scratch-" + name + "-" + std::to_string(++counter));
    fs::create_directories(dir);
    // Sets the mode exactly, since create_directories leaves it to the process umask.
    chmod(dir.c_str(), 0755);
    return dir;
}

namespace {
// Empty for a file that cannot be read, also a /proc file of a process that ends while it is read
// (the stream library raises that failure).
std::string read_text(const fs::path& file) {
    // The stream library can raise a failure here, and it is caught so that a vanished file reads
    // as empty.
    try {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
        return {};
    }
}
} // namespace

Child::Child(pid_t pid, fs::path out, fs::path err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}

// A process that was already reaped is not signalled again; otherwise it is killed and reaped
// here, so releasing a Child ends the store.
Child::~Child() {
    if (!ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Once waitpid has reaped the process it cannot be waited for again, so the outcome is kept in
// ended_. The status follows the shell's convention: death by SIGKILL (9) gives 128 + 9 = 137, and
// exit(-1) gives 255.
bool Child::running() {
    if (ended_)
        return false;
    int wait_status = 0;
    if (waitpid(pid_, &wait_status, WNOHANG) != pid_)
        return true;
    ended_ = true;
    signaled_ = WIFSIGNALED(wait_status);
    signal_ = signaled_ ? WTERMSIG(wait_status) : 0;
    status_ = signaled_ ? 128 + signal_ : WEXITSTATUS(wait_status);
    return false;
}

bool Child::wait(std::chrono::milliseconds bound) {
    return wait_until([&] { return !running(); }, bound);
}

std::string Child::out() const {
    return read_text(out_);
}
std::string Child::err() const {
    return read_text(err_);
}

// Each extra "NAME=value" overrides the inherited environment, and an empty value removes the
// variable. Output files are named by this process's pid and a counter, so two children never
// share or append to one file. G_SPAWN_DO_NOT_REAP_CHILD leaves reaping to Child::running.
std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
    static int counter = 0;
    const fs::path base = fs::path(env("TESTBED_DIR")) /
                          ("child-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    const fs::path out = base.string() + ".out", err = base.string() + ".err";
    gchar** envp = g_get_environ();
    for (const std::string& setting : extra) {
        const size_t eq = setting.find('=');
        const std::string name = setting.substr(0, eq), value = setting.substr(eq + 1);
        envp = value.empty() ? g_environ_unsetenv(envp, name.c_str())
                             : g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
    }
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    GPid pid = 0;
    GError* error = nullptr;
    gboolean ok = g_spawn_async_with_fds(nullptr, args.data(), envp,
                                         GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                         nullptr, nullptr, &pid, -1, out_fd, err_fd, &error);
    // The child has its own copies of these descriptors by now, so the parent's can be closed.
    close(out_fd);
    close(err_fd);
    g_strfreev(envp);
    if (!ok) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot start " + argv[0] + ": " + message);
    }
    return std::make_unique<Child>(pid, out, err);
}

// Only standard output is captured; the command's exit status is not looked at, so a failing
// command still returns whatever it printed.
std::string output_of(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gchar* out = nullptr;
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, args.data(), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out,
                      nullptr, nullptr, &error)) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot run " + argv[0] + ": " + message);
    }
    std::string text = out ? out : "";
    g_free(out);
    return text;
}

// The condition is tried before the deadline check, so it is always tried at least once: with a
// bound of zero, one call to ready decides the result.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (ready())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

namespace {
// A trailing NUL adds no empty part: "A=1\0B=2\0" gives "A=1" and "B=2", while two NULs in a row
// give an empty part between them.
std::vector<std::string> nul_separated(const std::string& raw) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        parts.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}
} // namespace

bool command_line_holds(pid_t pid, const std::string& text) {
    // A process that has already ended reads as empty text and so matches no non-empty text.
    std::string raw = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    // NULs between arguments become blanks, so a text that spans arguments matches: the arguments
    // "a" and "b" match "a b".
    for (char& c : raw)
        if (c == '\0')
            c = ' ';
    return raw.find(text) != std::string::npos;
}

std::vector<pid_t> bed_processes_with(const std::string& text) {
    const std::string mark = "TESTBED_DIR=" + env("TESTBED_DIR");
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        // The test process is skipped so that it never finds itself, as its own command line can
        // hold the searched text.
        if (pid == getpid() || !command_line_holds(pid, text))
            continue;
        // Only an exact TESTBED_DIR setting for this bed counts, so processes of other beds are
        // left out. A process whose environ cannot be read is left out too.
        for (const auto& setting : nul_separated(read_text(entry.path() / "environ")))
            if (setting == mark) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

std::optional<pid_t> name_owner(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // Any failure, including the 5000 ms time-out, gives no value, and the error itself is
    // dropped.
    if (!reply)
        return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
}

std::vector<nlohmann::json> journal(const std::string& file) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(fs::path(env("TESTBED_DIR")) / file);
    // A missing journal gives no lines, and a malformed non-empty line throws from parse.
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(nlohmann::json::parse(line));
    return lines;
}

std::vector<nlohmann::json> notifications() {
    std::vector<nlohmann::json> found;
    // Only entries that carry a "summary" count as sent notifications.
    for (const nlohmann::json& line : journal("notifications.jsonl"))
        if (line.contains("summary"))
            found.push_back(line);
    return found;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> windows_titled(const std::string& title) {
    // A line of the tree: the id, a blank, the name in double quotes and a colon.
    const std::string named = " \"" + title + "\":";
    std::vector<std::string> ids;
    std::istringstream tree(output_of({"xwininfo", "-root", "-tree"}));
    for (std::string line; std::getline(tree, line);) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string::npos || line.compare(start, 2, "0x") != 0)
            continue;
        const size_t end = line.find(' ', start);
        // The blank, quotes and colon around the title make the match exact, so a longer title
        // that only begins with it is not taken.
        if (end != std::string::npos && line.compare(end, named.size(), named) == 0)
            ids.push_back(line.substr(start, end - start));
    }
    return ids;
}

bool window_viewable(const std::string& id) {
    return output_of({"xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos;
}

std::vector<std::string> window_state(const std::string& id) {
    // "_NET_WM_STATE(ATOM) = A, B", "_NET_WM_STATE(ATOM) = " or "_NET_WM_STATE:  not found."
    const std::string text = output_of({"xprop", "-id", id, "_NET_WM_STATE"});
    std::vector<std::string> atoms;
    // When the property is not found or is empty, the list comes back empty.
    const size_t equals = text.find(" = ");
    if (!text.starts_with("_NET_WM_STATE(ATOM)") || equals == std::string::npos)
        return atoms;
    std::istringstream list(text.substr(equals + 3));
    // Atoms are split at commas and trimmed of blanks and the trailing newline: "A, B\n" gives "A"
    // and "B".
    for (std::string atom; std::getline(list, atom, ',');) {
        const size_t first = atom.find_first_not_of(" \n");
        const size_t last = atom.find_last_not_of(" \n");
        if (first != std::string::npos)
            atoms.push_back(atom.substr(first, last - first + 1));
    }
    return atoms;
}

} // namespace bed
