// The store's start-up against a generated catalogue and repository, next to its floor: one GET of
// the catalogue export and one package-manager base build as the store does them.
//
//   bench_startup generate DIR [--apps N] [--packages M]
//       writes the catalogue, the pictures and the repository (see bench_catalogue.h);
//   bench_startup measure [--apps N] [--packages M] [--wait SECONDS]
//       inside a test bed (--xvfb --catalogue DIR/catalogue.json --serve DIR/files): enables the
//       repository, measures the floor, starts the installed store with a new home folder, waits
//       for its "Time taken" report and prints one small report.
// run-bench beside this file does both.

#include "bed_support.h"
#include "bench_catalogue.h"

#include "constants/constants.h"
#include "nerox/http.h"
#include "nerox/paths.h"
#include "nerox/process.h"
#include "pkgbridge/base.h"
#include "pkgbridge/pkgbridge.h"
#include "pkgbridge/query.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Marks the one result line of a floor child among the package layer's progress output.
const std::string RESULT = "bench-result ";
const std::string TIME_TAKEN = "Time taken: ";
const std::string CATALOGUE_PATH = "/product/repositoriy2/API/export_v2/";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Options {
    bench_catalogue::Sizes sizes;
    unsigned wait_s = 600;
};

std::size_t number(const std::string& name, const std::string& text) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || text[0] == '-')
        throw std::invalid_argument(name + " needs a whole number, not '" + text + "'");
    return value;
}

Options parse(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (i + 1 == args.size())
            throw std::invalid_argument(args[i] + " needs a value");
        const std::string& name = args[i];
        const std::size_t value = number(name, args[i + 1]);
        if (name == "--apps")
            o.sizes.apps = value;
        else if (name == "--packages")
            o.sizes.packages = value;
        else if (name == "--wait")
            o.wait_s = static_cast<unsigned>(value);
        else
            throw std::invalid_argument("unknown option " + name);
    }
    if (o.sizes.apps == 0 || o.sizes.packages == 0 || o.wait_s == 0)
        throw std::invalid_argument("--apps, --packages and --wait must be at least 1");
    return o;
}

// The last `lines` lines of the text.
std::string tail(const std::string& text, std::size_t lines = 30) {
    std::size_t at = text.size();
    if (at > 0 && text[at - 1] == '\n')
        --at;
    for (std::size_t n = 0; n < lines; ++n) {
        const std::size_t line_end = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
        if (line_end == std::string::npos)
            return text;
        at = line_end;
    }
    return text.substr(at + 1);
}

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- the floor, each part in a child process of its own --------------------------------------

int floor_catalogue() {
    const std::string url = "https://" + nerox::paths::catalogue_server() + CATALOGUE_PATH;
    nerox::http::GetOptions options;
    options.connect_timeout = 100s;
    options.read_timeout = 100s;
    auto start = Clock::now();
    nerox::http::Answer answer = nerox::http::get(url, options);
    const double took = ms_since(start);
    if (answer.status != 200)
        throw std::runtime_error("the catalogue export answered " + std::to_string(answer.status));
    std::cout << RESULT << took << " " << answer.body.size() << std::endl;
    return 0;
}

// The base build of the store's catalogue download: partners on, none given. The layer's cache
// folder starts empty, as on a first start, and is removed afterwards so the store starts cold too.
int floor_base(const Options& o) {
    constants::load();
    pkgbridge::load();
    fs::remove_all(pkgbridge::base_cache);
    fs::create_directories(pkgbridge::base_cache);
    auto start = Clock::now();
    pkgbridge::recreate_dnf_base_query(true, {});
    const double took = ms_since(start);
    // A base without the generated repository would make the floor, and the store's start, meaningless.
    for (std::size_t n : {std::size_t(0), o.sizes.packages - 1})
        if (pkgbridge::create_query("available", bench_catalogue::package_name(n)).empty())
            throw std::runtime_error("the base offers no " + bench_catalogue::package_name(n) +
                                     ": the generated repository was not loaded");
    fs::remove_all(pkgbridge::base_cache);
    std::cout << RESULT << took << std::endl;
    return 0;
}

// Runs this program with `args` and returns the numbers of its result line.
std::vector<double> child_result(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {fs::read_symlink("/proc/self/exe").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    nerox::Captured run = nerox::run_capture(argv);
    const std::size_t at = run.out.rfind(RESULT);
    if (run.status != 0 || at == std::string::npos)
        throw std::runtime_error(args[0] + " failed (status " + std::to_string(run.status) + "):\n" +
                                 tail(run.out));
    std::istringstream line(run.out.substr(at + RESULT.size()));
    std::vector<double> values;
    for (double v; line >> v;)
        values.push_back(v);
    return values;
}

// ---- the store -------------------------------------------------------------------------------

struct StoreRun {
    double own_ms = 0;  // from its "Time taken" line
    double wall_ms = 0; // from the spawn to that line
    double peak_mb = 0; // VmHWM when the line came
};

// The store's process group: SIGTERM, a short grace, then SIGKILL. The leader is reaped last so
// that its group id cannot be taken by another process while the group is signalled.
void end_group(pid_t pid) {
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 60; ++i) {
        siginfo_t info{};
        if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            break;
        std::this_thread::sleep_for(50ms);
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// The loading screens of this test bed, which the store launches through the desktop and so
// outside its process group.
void end_loading_screens() noexcept {
    try {
        for (pid_t pid : bed::bed_processes_with("banner/__init__"))
            ::kill(pid, SIGKILL);
    } catch (const std::exception& failure) {
        std::cerr << "bench_startup: cannot look for loading screens: " << failure.what() << std::endl;
    }
}

double peak_memory_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    throw std::runtime_error("no VmHWM in the store's /proc status");
}

std::optional<double> time_taken(const std::string& line) {
    const std::size_t at = line.find(TIME_TAKEN);
    if (at == std::string::npos || line.size() < 2 || line.compare(line.size() - 2, 2, "ms") != 0)
        return std::nullopt;
    const std::string value = line.substr(at + TIME_TAKEN.size(), line.size() - 2 - at - TIME_TAKEN.size());
    char* end = nullptr;
    const double ms = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0')
        return std::nullopt;
    return ms;
}

pid_t spawn_store(const std::string& program, const fs::path& home, int out_fd, const fs::path& err_file) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "HOME=", 5) != 0)
            vars.emplace_back(*e);
    vars.push_back("HOME=" + home.string());
    std::vector<char*> envp;
    for (auto& v : vars)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    char* argv[] = {arg0.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (failed)
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(failed));
    return pid;
}

// Ends the store's group and this bed's loading screens when dropped.
class StoreEnder {
public:
    explicit StoreEnder(pid_t pid) : pid_(pid) {}
    StoreEnder(const StoreEnder&) = delete;
    StoreEnder& operator=(const StoreEnder&) = delete;
    ~StoreEnder() {
        end_group(pid_);
        end_loading_screens();
    }

private:
    pid_t pid_;
};

// Reads the store's output until its report line, the store's end or the bound.
StoreRun run_store(const fs::path& scratch, const fs::path& home, unsigned wait_s) {
    const std::string program = nerox::paths::system(nerox::paths::STORE_DIR) + "__init__";
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    const fs::path out_file = scratch / "store.out", err_file = scratch / "store.err";
    std::ofstream out_log(out_file, std::ios::binary | std::ios::trunc);

    const auto spawned = Clock::now();
    const auto deadline = spawned + std::chrono::seconds(wait_s);
    const pid_t pid = spawn_store(program, home, pipe_fds[1], err_file);
    ::close(pipe_fds[1]);

    // Whatever way this ends, the store and its loading screen go with it.
    std::optional<StoreEnder> ender(std::in_place, pid);

    std::string output, failure;
    std::size_t scanned = 0;
    bool open = true; // a closed output would make poll() return at once, forever
    std::optional<StoreRun> result;
    while (!result && failure.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= 0ms) {
            failure = "no \"Time taken\" report within " + std::to_string(wait_s) + " s";
            break;
        }
        const int slice = static_cast<int>(std::min<long long>(left.count(), 200));
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (!open)
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        else if (::poll(&p, 1, slice) > 0) {
            char buffer[65536];
            const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, static_cast<std::size_t>(n));
                out_log.write(buffer, n);
            } else if (n == 0 || errno != EINTR) {
                open = false;
            }
        }
        for (std::size_t end; (end = output.find('\n', scanned)) != std::string::npos; scanned = end + 1)
            if (auto ms = time_taken(output.substr(scanned, end - scanned))) {
                result = StoreRun{*ms, ms_since(spawned), peak_memory_mb(pid)};
                break;
            }
        siginfo_t info{};
        if (!result && ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            failure = "the store ended (" + std::string(info.si_code == CLD_EXITED ? "status " : "signal ") +
                      std::to_string(info.si_status) + ") before its \"Time taken\" report";
    }
    ender.reset();
    ::close(pipe_fds[0]);
    out_log.close();
    if (!result)
        throw std::runtime_error(failure + "\n--- standard output (tail) ---\n" + tail(output) +
                                 "\n--- standard error (tail) ---\n" + tail(read_text(err_file)));
    return *result;
}

// What the measured start must have done: every application in apps.json, every picture fetched.
void check_store_cache(const fs::path& home, std::size_t apps) {
    const fs::path cache = home / ".nerox_store";
    const auto listed = nlohmann::ordered_json::parse(read_text(cache / "apps.json")).size();
    std::size_t icons = 0;
    for (const auto& entry : fs::directory_iterator(cache / "icons"))
        icons += entry.is_regular_file();
    if (listed != apps || icons != apps)
        throw std::runtime_error("the store's start left " + std::to_string(listed) +
                                 " applications in apps.json and " + std::to_string(icons) + " icons, not " +
                                 std::to_string(apps));
}

int measure(const Options& o) {
    const std::string bed_dir = bed::env("TESTBED_DIR");
    const std::string http_url = bed::env("TESTBED_HTTP_URL");
    bed::env("DISPLAY");
    std::ofstream(nerox::paths::system(nerox::paths::REPOS_DIR) + bench_catalogue::REPO_ID + ".repo")
        << "[" << bench_catalogue::REPO_ID << "]\nname=" << bench_catalogue::REPO_ID
        << "\nbaseurl=" << http_url << "/files/" << bench_catalogue::REPO_DIR << "/\nenabled=1\ngpgcheck=0\n";

    const std::vector<double> catalogue = child_result({"floor-catalogue"});
    const std::vector<double> base =
        child_result({"floor-base", "--packages", std::to_string(o.sizes.packages)});
    if (catalogue.size() != 2 || base.size() != 1)
        throw std::runtime_error("a floor child gave no usable result line");

    const fs::path scratch = fs::path(bed_dir) / "bench-startup";
    const fs::path home = scratch / "home";
    fs::remove_all(scratch);
    fs::create_directories(home);
    const StoreRun store = run_store(scratch, home, o.wait_s);
    check_store_cache(home, o.sizes.apps);

    const double floor_ms = catalogue[0] + base[0];
    std::printf("start-up: %zu applications, %zu packages\n", o.sizes.apps, o.sizes.packages);
    std::printf("store, its own report:        %9.1f ms\n", store.own_ms);
    std::printf("store, wall clock from spawn: %9.1f ms\n", store.wall_ms);
    std::printf("catalogue transfer:           %9.1f ms  (%.0f bytes)\n", catalogue[0], catalogue[1]);
    std::printf("base build:                   %9.1f ms\n", base[0]);
    std::printf("floor (transfer + build):     %9.1f ms\n", floor_ms);
    std::printf("ratio store / floor:          %9.2f      (wall clock: %.2f)\n", store.own_ms / floor_ms,
                store.wall_ms / floor_ms);
    std::printf("peak memory of the store:     %9.1f MB\n", store.peak_mb);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        const std::string mode = args.empty() ? "" : args[0];
        if (mode == "generate" && args.size() >= 2) {
            const Options o = parse({args.begin() + 2, args.end()});
            bench_catalogue::generate(args[1], o.sizes);
            return 0;
        }
        if (mode == "measure")
            return measure(parse({args.begin() + 1, args.end()}));
        if (mode == "floor-catalogue")
            return floor_catalogue();
        if (mode == "floor-base")
            return floor_base(parse({args.begin() + 1, args.end()}));
        std::cerr << "usage: bench_startup generate DIR [--apps N] [--packages M]\n"
                     "       bench_startup measure [--apps N] [--packages M] [--wait SECONDS]\n";
        return 2;
    } catch (const std::exception& failure) {
        std::cout.flush();
        std::cerr << "bench_startup: " << failure.what() << std::endl;
        return 1;
    }
}
