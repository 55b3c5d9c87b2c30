#include "processes.h"

#include "nerox/files.h"
#include "nerox/paths.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <glib.h>
#include <optional>
#include <sstream>
#include <string_view>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nerox_store {

namespace {

constexpr const char* LOADING_SCREEN_TEXT = "banner/__init__";
// "gio launch" ends as soon as it has started the entry's command; this only bounds a launcher
// that hangs.
constexpr auto launch_bound = std::chrono::seconds(5);

// The "gio launch" process of the last launch, until it has been waited for.
std::optional<pid_t> pending_launch;

std::optional<uid_t> real_uid_of(const std::string& status) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("Uid:"))
            continue;
        std::istringstream fields(line.substr(4));
        unsigned long uid = 0;
        if (fields >> uid)
            return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

std::string command_line_of(std::string raw) {
    while (!raw.empty() && raw.back() == '\0')
        raw.pop_back();
    for (char& c : raw)
        if (c == '\0')
            c = ' ';
    return raw;
}

std::vector<pid_t> processes_matching(const std::string& text) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    const uid_t me = getuid();
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        const std::string dir = std::string("/proc/") + entry->d_name;
        try {
            if (real_uid_of(nerox::read_file(dir + "/status")) != me)
                continue;
            if (command_line_of(nerox::read_file(dir + "/cmdline")).find(text) != std::string::npos)
                found.push_back(static_cast<pid_t>(pid));
        } catch (const std::exception&) {
            // Gone meanwhile, or not ours to read.
        }
    }
    closedir(proc);
    return found;
}

void wait_for_pending_launch() {
    if (!pending_launch)
        return;
    const auto deadline = std::chrono::steady_clock::now() + launch_bound;
    while (waitpid(*pending_launch, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pending_launch.reset();
}

} // namespace

void launch_loading_screen() {
    const std::string entry = nerox::paths::system(nerox::paths::BANNER_DESKTOP_ENTRY);
    const char* argv[] = {"gio", "launch", entry.c_str(), nullptr};
    GPid pid = 0;
    // Kept unreaped so that stop_loading_screen can tell when the launch is done.
    if (g_spawn_async(nullptr, const_cast<char**>(argv), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                      nullptr))
        pending_launch = pid;
}

void stop_loading_screen() {
    wait_for_pending_launch();
    kill_processes_matching(LOADING_SCREEN_TEXT);
}

void kill_processes_matching(const std::string& text) {
    const pid_t self = getpid();
    bool self_matches = false;
    for (pid_t pid : processes_matching(text)) {
        if (pid == self)
            self_matches = true;
        else
            kill(pid, SIGKILL);
    }
    if (self_matches) {
        std::fflush(nullptr);
        kill(self, SIGKILL);
    }
}

} // namespace nerox_store
