/*
 * Helpers for tests that run the test bed runner as a whole program. fresh_path picks a
 * per-process temporary folder, and run builds the runner command line (build folder, a kept
 * folder, options, "--", then the command) and waits for it. journal and read_file then read what
 * the runner left in that folder, and spin_until drives the GLib default main context until a
 * condition holds.
 */
#include "testbed_client.h"

#include <chrono>
#include <fstream>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testbed {

fs::path fresh_path(const std::string& name) {
    fs::path p = fs::temp_directory_path() / ("nerox-test-" + name + "-" + std::to_string(getpid()));
    // Anything left under the same name and process id by an earlier process is removed, so the
    // runner starts from an absent folder.
    fs::remove_all(p);
    return p;
}

Run run(const std::string& name, const std::vector<std::string>& options,
        const std::vector<std::string>& argv) {
    Run r;
    r.dir = fresh_path(name);
    // "--" separates the runner's own options from the command, so arguments of the command are
    // never read as options.
    std::vector<std::string> full = {NEROX_TESTBED_RUN, "--build-dir", build_dir, "--keep", r.dir.string()};
    full.insert(full.end(), options.begin(), options.end());
    full.push_back("--");
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> cargv;
    for (auto& a : full)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);

    gchar *out = nullptr, *err = nullptr;
    gint wait_status = 0;
    // When spawning fails, status keeps its default of -1 and out and err may stay null.
    if (g_spawn_sync(nullptr, cargv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err,
                     &wait_status, nullptr))
        r.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    r.out = out ? out : "";
    r.err = err ? err : "";
    g_free(out);
    g_free(err);
    return r;
}

Run run_script(const std::string& name, const std::vector<std::string>& options, const std::string& script) {
    return run(name, options, {"bash", "-c", script});
}

std::vector<nlohmann::json> journal(const fs::path& file) {
    std::vector<nlohmann::json> lines;
    std::ifstream in(file);
    // Blank lines are skipped. A missing file gives an empty result, while a malformed line makes
    // parse throw.
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(nlohmann::json::parse(line));
    return lines;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool spin_until(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // A ticking source so that a blocking iteration always wakes up to look again.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < end)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    // done() is checked once more so a condition met at the deadline still counts as success.
    return done();
}

} // namespace testbed
