// The package layer's base build and its availability queries against a generated repository
// served by the test bed, next to the raw libdnf load and fill of the same repository and RPM
// database. Runs inside the test bed (testbed/run --http). Prints the numbers of one run.
#include "dnf_fixture.h"

#include "constants/constants.h"
#include "nerox/paths.h"
#include "pkgbridge/base.h"
#include "pkgbridge/pkgbridge.h"
#include "pkgbridge/query.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#define requires solv_requires_
#include <libdnf/libdnf.h>
#undef requires

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Measures a span in fractional milliseconds on the steady clock, so a change to the system clock
// during a run cannot distort the numbers.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Prints the GError's message after the description when one is given and exits with status 1;
// because it never returns, the loads below need no failure paths of their own.
[[noreturn]] void die(const std::string& what, GError* e = nullptr) {
    std::cerr << "bench_base: " << what << (e ? std::string(": ") + e->message : "") << std::endl;
    std::exit(1);
}

// What any libdnf program has to do to read one repository and the RPM database: a context, the
// repository from its definition, the cache checked (downloaded when missing), a sack with
// @System and the repository, change logs included.
double raw_load(const std::string& root, const std::string& cache, const std::string& url) {
    // The timer starts before the context exists, so the figure covers the setup, the cache check
    // or download, and both sack loads; the unrefs after the second reading are left out.
    auto start = Clock::now();
    // These two setters take no context, so they are applied before the context is created, and no
    // host configuration or plugin can change the timing.
    dnf_context_set_config_file_path("");
    dnf_context_set_plugins_all_disabled(TRUE);
    DnfContext* ctx = dnf_context_new();
    dnf_context_set_install_root(ctx, root.c_str());
    dnf_context_set_source_root(ctx, root.c_str());
    dnf_context_set_release_ver(ctx, "8.0");
    dnf_context_set_cache_dir(ctx, cache.c_str());
    dnf_context_set_solv_dir(ctx, cache.c_str());
    dnf_context_set_lock_dir(ctx, cache.c_str());
    // The repository folder is pointed under the cache instead of the root's own folder, where
    // main writes bench.repo, so only the repository built from the key file below is loaded.
    std::string none = cache + "/.none";
    const gchar* repo_dirs[] = {none.c_str(), nullptr};
    const gchar* no_dirs[] = {nullptr};
    dnf_context_set_repos_dir(ctx, repo_dirs);
    dnf_context_set_vars_dir(ctx, no_dirs);
    dnf_context_set_rpm_macro(ctx, "_dbpath", "/var/lib/rpm");
    GError* e = nullptr;
    if (!dnf_context_setup(ctx, nullptr, &e))
        die("context", e);
    // The key file stands in for a repository file with one section, raw, that holds the served
    // URL.
    GKeyFile* kf = g_key_file_new();
    g_key_file_set_string(kf, "raw", "baseurl", url.c_str());
    g_key_file_set_string(kf, "raw", "gpgcheck", "0");
    DnfRepo* repo = dnf_repo_new(ctx);
    dnf_repo_set_id(repo, "raw");
    dnf_repo_set_filename(repo, "raw.repo");
    dnf_repo_set_kind(repo, DNF_REPO_KIND_REMOTE);
    dnf_repo_set_keyfile(repo, kf);
    if (!dnf_repo_setup(repo, &e))
        die("repository", e);
    dnf_repo_add_metadata_type_to_download(repo, "other");
    DnfState* state = dnf_state_new();
    // An age limit of G_MAXUINT accepts any existing cache, so the warm call downloads nothing. On
    // the cold call the check fails, and the error is cleared and the state reset before the
    // forced update can reuse them.
    if (!dnf_repo_check(repo, G_MAXUINT, state, &e)) {
        g_clear_error(&e);
        dnf_state_reset(state);
        if (!dnf_repo_update(repo, DNF_REPO_UPDATE_FLAG_FORCE, state, &e))
            die("update", e);
    }
    DnfSack* sack = dnf_sack_new();
    dnf_sack_set_cachedir(sack, cache.c_str());
    dnf_sack_set_rootdir(sack, root.c_str());
    // The chain stops at the first failure, leaving that step's error in e for die to report.
    if (!dnf_sack_set_arch(sack, nullptr, &e) ||
        !dnf_sack_setup(sack, DNF_SACK_SETUP_FLAG_MAKE_CACHE_DIR, &e) ||
        !dnf_sack_load_system_repo(sack, nullptr, 0, &e) ||
        !dnf_sack_load_repo(sack, dnf_repo_get_repo(repo),
                            DNF_SACK_LOAD_FLAG_BUILD_CACHE | DNF_SACK_LOAD_FLAG_USE_FILELISTS |
                                DNF_SACK_LOAD_FLAG_USE_OTHER,
                            &e))
        die("sack", e);
    // The time is taken before teardown, so releasing the objects does not count.
    double took = ms_since(start);
    g_object_unref(sack);
    g_object_unref(state);
    g_object_unref(repo);
    g_key_file_unref(kf);
    g_object_unref(ctx);
    return took;
}

// The layer prints its progress: kept off the results.
template <class F> double quietly(F&& f) {
    // The first flush sends text already buffered to the real output before fd 1 is pointed at
    // /dev/null. The second flush, before fd 1 is restored, sends the layer's buffered progress to
    // /dev/null. Standard error stays visible.
    std::cout.flush();
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
    auto start = Clock::now();
    f();
    double took = ms_since(start);
    std::cout.flush();
    dup2(saved, 1);
    close(saved);
    return took;
}

std::size_t option(int argc, char** argv, const char* name, std::size_t fallback) {
    // The name must be followed by a value, so the last argument is never taken as a name, and the
    // first match wins. A value that is not a number makes stoul throw, which nothing here
    // catches.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::stoul(argv[i + 1]);
    return fallback;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t packages = option(argc, argv, "--packages", 5000);
    // Capped at the package count so the spread in the key loop below never picks the same package
    // twice.
    const std::size_t names = std::min(option(argc, argv, "--names", 2000), packages);
    const std::size_t installed = option(argc, argv, "--installed", 100);

    pkgbridge::load();
    const std::string root = nerox::paths::root();
    auto repo = dnf_fixture::numbered("bench-", packages);
    for (auto& p : repo)
        p.files = {"/usr/bin/" + p.name};
    dnf_fixture::write_repo(dnf_fixture::repos_dir() / "bench", repo);
    const std::string url = dnf_fixture::http_url() + "/repos/bench/";
    std::ofstream(root + "/etc/yum.repos.d/bench.repo")
        << "[bench]\nname=bench\nbaseurl=" << url << "\nenabled=1\ngpgcheck=0\n";
    dnf_fixture::use_rpmdb(root, dnf_fixture::generated_rpmdb(installed));

    const std::string scratch = root + "/var/tmp/bench-raw";
    // The scratch cache is removed once, so the first load downloads the metadata and the second
    // reuses it.
    fs::remove_all(scratch);
    double raw_cold = raw_load(root, scratch, url);
    double raw_warm = raw_load(root, scratch, url);

    // The same cold-then-warm order for the layer's cache.
    fs::remove_all(pkgbridge::base_cache);
    fs::create_directories(pkgbridge::base_cache);
    double build_cold = quietly([] { pkgbridge::recreate_dnf_base_query(); });
    double build_warm = quietly([] { pkgbridge::recreate_dnf_base_query(); });

    std::vector<std::string> keys;
    for (std::size_t i = 0; i < names; ++i)
        keys.push_back(repo[i * packages / names].name);
    std::size_t found = 0;
    auto start = Clock::now();
    for (const auto& key : keys)
        found += !pkgbridge::create_query("available", key).empty();
    double queries = ms_since(start);
    // A missing name would mean the base did not hold the repository, so the timings would be
    // meaningless.
    if (found != keys.size())
        die("only " + std::to_string(found) + " of " + std::to_string(keys.size()) + " names were found");

    std::printf("repository: %zu packages, %zu installed; %zu names queried\n", packages, installed, names);
    std::printf("raw libdnf load and fill:  cold %8.1f ms   warm %8.1f ms\n", raw_cold, raw_warm);
    std::printf("recreate_dnf_base_query:   cold %8.1f ms   warm %8.1f ms\n", build_cold, build_warm);
    std::printf("ratio build / raw:         cold %8.2f      warm %8.2f\n", build_cold / raw_cold,
                build_warm / raw_warm);
    std::printf("create_query(\"available\"): %zu in %.1f ms, %.1f us each\n", names, queries,
                1000.0 * queries / names);
    std::printf("one query / raw warm load: %.4f   all queries / raw warm load: %.2f\n",
                queries / names / raw_warm, queries / raw_warm);
    return 0;
}
