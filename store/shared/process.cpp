/*
 * Runs external commands through GLib. run_capture waits for the command and returns its standard
 * output and exit code, while spawn_detached starts it without waiting. Both search PATH, and both
 * turn a spawn failure into an exception through throw_gerror.
 */
#include "nerox/process.h"

#include "nerox/errors.h"
#include "nerox/gref.h"

#include <glib.h>
#include <sys/wait.h>

namespace nerox {

namespace {
// The pointers point into the strings of argv, so the result is valid only while argv lives
// unchanged. The closing nullptr ends the list for the spawn calls.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (const auto& a : argv)
        out.push_back(const_cast<char*>(a.c_str()));
    out.push_back(nullptr);
    return out;
}
} // namespace

Captured run_capture(const std::vector<std::string>& argv) {
    auto args = c_argv(argv);
    gchar* out = nullptr;
    gint wait_status = 0;
    OutError error;
    // Standard error is not captured and standard input is inherited from this process. A command
    // that runs but fails still returns normally, with its status.
    if (!g_spawn_sync(nullptr, args.data(), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN), nullptr, nullptr, &out,
                      nullptr, &wait_status, error.out()))
        throw_gerror(error.release());
    Captured c;
    c.out = out ? out : "";
    g_free(out);
    // -1 when the child did not exit normally, for example when a signal ended it.
    c.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return c;
}

void spawn_detached(const std::vector<std::string>& argv) {
    auto args = c_argv(argv);
    OutError error;
    if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                       error.out()))
        throw_gerror(error.release());
}

// Trims ASCII white space from both ends; an empty or all-blank text gives an empty string.
std::string strip(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    size_t start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos)
        return {};
    size_t end = text.find_last_not_of(blanks);
    return std::string(text.substr(start, end - start + 1));
}

} // namespace nerox
