/*
 * Builds the package manager's configuration, its list of repositories and the filled package sack
 * on top of libdnf. A Conf starts from the detected architectures and the install root, takes a
 * layer's fixed settings, then the command options. read_all_repos fills the RepoDict from the
 * main configuration file and the repository files. fill_sack loads the enabled repositories,
 * then, under the library mutex, makes the base's single libdnf context and a new sack holding the
 * system and repository packages, and applies the excludes. sack() answers only after a fill has
 * succeeded, and load_repos runs one task per repository on a small thread pool, handing outcomes
 * to the caller's thread as they finish.
 */
#include "base-private.h"
#include "repo_files-private.h"

#include "nerox/dnf/library.h"
#include "nerox/paths.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fnmatch.h>
#include <thread>

namespace fs = std::filesystem;

namespace nerox::dnf {

// ---- settings and configuration ----

const BaseSettings& BaseSettings::package_layer() {
    // The package layer keeps every default of BaseSettings.
    static const BaseSettings settings;
    return settings;
}

const BaseSettings& BaseSettings::legacy_layer() {
    // The legacy layer changes only these five values from the defaults.
    static const BaseSettings settings = [] {
        BaseSettings s;
        s.max_parallel_downloads = 20;
        s.metadata_expire = 21600;
        s.metadata_timer_sync = 21600;
        s.retries = 1;
        s.timeout = 10;
        return s;
    }();
    return settings;
}

Conf::Conf() {
    substitutions["arch"] = detail::detected_arch();
    substitutions["basearch"] = detail::detected_basearch();
    // An empty root means the running system, /.
    installroot = paths::root().empty() ? "/" : paths::root();
    cachedir = paths::system("/var/cache/dnf");
}

void Conf::set_fixed(const BaseSettings& s) {
    substitutions["releasever"] = s.releasever;
    fastestmirror = s.fastestmirror;
    max_parallel_downloads = s.max_parallel_downloads;
    metadata_expire = s.metadata_expire;
    metadata_timer_sync = s.metadata_timer_sync;
    retries = s.retries;
    // Every value is copied except the timeout, which keeps its current value when the settings
    // hold none.
    if (s.timeout)
        timeout = *s.timeout;
    skip_if_unavailable = s.skip_if_unavailable;
    best = s.best;
}

void Conf::configure_from_options(const Options& o) {
    if (!o.releasever.empty())
        substitutions["releasever"] = o.releasever;
    // An empty item clears what the list holds so far, both earlier items and what Conf already
    // had: {"a", "", "b"} leaves {"b"}.
    for (const auto& item : o.excludepkgs) {
        if (item.empty())
            excludepkgs.clear();
        else
            excludepkgs.push_back(item);
    }
    if (!o.disable_excludes.empty())
        disable_excludes = o.disable_excludes;
    // Set only when the options carry a gpgcheck; otherwise the configuration's own value stays.
    if (o.gpgcheck)
        gpgcheck = o.gpgcheck;
}

// ---- repositories ----

Repo::Repo(Base& base, RepoConfig config) : RepoConfig(std::move(config)), base_(base) {}

Repo::~Repo() = default;

void Repo::prepare(const RepoPreparation& p) {
    load_metadata_other = p.load_metadata_other;
    if (p.expire)
        expire();
    set_sync_strategy(p.sync);
    metadata_expire = p.metadata_expire;
    deltarpm = p.deltarpm;
}

Repo& RepoDict::add(RepoConfig config) {
    // A second section with an id already present throws ConfigError and leaves the first in
    // place. The returned reference stays valid while the dict lives, since each Repo sits in its
    // own allocation.
    if (get(config.id))
        throw Error("ConfigError",
                    "Repository " + config.id + " is listed more than once in the configuration");
    repos_.push_back(std::make_unique<Repo>(base_, std::move(config)));
    return *repos_.back();
}

// A repository made from paths alone: its name equals its id, and skip_if_unavailable and gpgcheck
// come from the configuration, with gpgcheck off when unset.
Repo& RepoDict::add_new_repo(const std::string& id, const Conf& conf,
                             const std::vector<std::string>& baseurl) {
    RepoConfig c;
    c.id = id;
    c.name = id;
    c.skip_if_unavailable = conf.skip_if_unavailable;
    c.gpgcheck = conf.gpgcheck.value_or(false);
    for (const auto& path : baseurl) {
        std::string url = path;
        if (url.find("://") == std::string::npos)
            url = "file://" + detail::absolute_path(url);
        c.baseurl.push_back(detail::substitute(url, conf));
    }
    return add(std::move(c));
}

std::vector<Repo*> RepoDict::iter_enabled() const {
    std::vector<Repo*> out;
    for (const auto& r : repos_)
        if (r->enabled)
            out.push_back(r.get());
    return out;
}

Repo* RepoDict::get(const std::string& id) const {
    for (const auto& r : repos_)
        if (r->id == id)
            return r.get();
    return nullptr;
}

// ---- the base ----

namespace detail {

std::string absolute_path(const std::string& path) {
    std::error_code ec;
    // Links are resolved in the part of the path that exists; when that fails, the path is only
    // made absolute and lexically normalised, with links kept.
    auto p = fs::weakly_canonical(fs::absolute(path), ec);
    return ec ? fs::absolute(path).lexically_normal().string() : p.string();
}

namespace {

void warn(const std::string& text) {
    // The adapter's own notices travel with the libraries' records.
    g_log("nerox-dnf", G_LOG_LEVEL_WARNING, "%s", text.c_str());
}

} // namespace

} // namespace detail

DnfContext* Base::Native::context(const Conf& conf) {
    // Made once per base: later calls return the same context and ignore the conf they are given,
    // so root and cachedir keep their first values.
    if (ctx)
        return ctx.get();
    detail::init_library();
    root = detail::absolute_path(conf.installroot);
    cachedir = detail::absolute_path(conf.cachedir);
    std::error_code ec;
    fs::create_directories(cachedir, ec);
    // A cache folder that cannot be made is thrown as an OsError whose text follows the errno
    // format, e.g. "[Errno 13] Permission denied: '/path'".
    if (ec)
        throw OsError(ec.value(),
                      "[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + cachedir + "'");

    auto c = nerox::Ref<DnfContext>::take(dnf_context_new());
    dnf_context_set_install_root(c.get(), root.c_str());
    dnf_context_set_source_root(c.get(), root.c_str());
    auto rel = conf.substitutions.find("releasever");
    dnf_context_set_release_ver(c.get(), rel == conf.substitutions.end() ? "" : rel->second.c_str());
    dnf_context_set_cache_dir(c.get(), cachedir.c_str());
    dnf_context_set_solv_dir(c.get(), cachedir.c_str());
    dnf_context_set_lock_dir(c.get(), cachedir.c_str());
    // The base brings its own repositories and substitutions: the context reads no folder of them.
    const gchar* no_dirs[] = {nullptr};
    // A repos folder inside the cache folder that this code never creates, so the context finds no
    // repository files.
    std::string no_repos = cachedir + "/.no-repos.d";
    const gchar* repo_dirs[] = {no_repos.c_str(), nullptr};
    dnf_context_set_repos_dir(c.get(), repo_dirs);
    dnf_context_set_vars_dir(c.get(), no_dirs);
    dnf_context_set_enable_filelists(c.get(), TRUE);
    // The RPM database of the root; Debian's librpm would look in the home folder otherwise.
    dnf_context_set_rpm_macro(c.get(), "_dbpath", std::string(paths::RPMDB_DIR).c_str());
    GError* e = nullptr;
    // A failing setup is thrown as RepoError and leaves ctx empty, so the next call starts over.
    if (!dnf_context_setup(c.get(), nullptr, &e))
        detail::throw_error("RepoError", e, "Cannot set up the package manager: ");
    ctx = std::move(c);
    return ctx.get();
}

Base::Base() : native_(std::make_unique<Native>()) {}

Base::~Base() = default;

Base::Native& Base::native() {
    return *native_;
}

void Base::read_all_repos(const Options& options) {
    // Each definition goes into the dict, and each added repo takes its definition's
    // metadata_expire; a duplicate id is warned about and skipped.
    auto add_from = [&](const std::string& file) {
        for (auto& def : detail::read_repo_file(file, conf, options, detail::warn)) {
            try {
                Repo& repo = repos.add(std::move(def.config));
                repo.metadata_expire = def.metadata_expire;
            } catch (const Error& e) {
                detail::warn(e.what());
            }
        }
    };
    // The repository sections of the main configuration file first; a broken file fails the read.
    add_from(paths::system(conf.config_file_path));
    // An error in a file of the repos folder only warns and skips that file; the other files are
    // still read.
    for (const auto& file : detail::list_repo_files(conf.reposdir)) {
        try {
            add_from(file);
        } catch (const Error& e) {
            detail::warn(std::string(e.what()) + "\nWarning: failed loading '" + file + "', skipping.");
        }
    }
    // Enable and disable patterns apply in order as shell globs, and any action other than
    // "enable" disables, so the last match wins: "*" disable then "nerox-*" enable leaves only the
    // nerox- repositories on.
    for (const auto& [pattern, action] : options.repos_ed)
        for (const auto& repo : repos)
            if (fnmatch(pattern.c_str(), repo->id.c_str(), 0) == 0)
                repo->enabled = action == "enable";
}

const Sack& Base::sack() const {
    // Throws AttributeError until a fill_sack has run to its end.
    if (!sack_)
        throw Error("AttributeError", "the package-manager base has no sack: fill_sack has not succeeded");
    return *sack_;
}

Query Base::merge_update_filters(const Query& q, bool, bool) const {
    return q;
}

namespace {

// The packages that one exclude pattern names, the way the package manager resolves excludes:
// by name-epoch-version-release-architecture forms, letter case kept, without provides or files.
void add_matches(HyQuery acc, DnfSack* sack, const std::string& pattern, const char* repo_id) {
    HySubject subject = hy_subject_create(pattern.c_str());
    HyNevra nevra = nullptr;
    HyQuery q = hy_subject_get_best_solution(subject, sack, nullptr, &nevra, FALSE, TRUE, FALSE, FALSE, TRUE);
    // A repository's own excludes reach only its packages; the null id used for the main list
    // matches across the whole sack.
    if (repo_id)
        hy_query_filter(q, HY_PKG_REPONAME, HY_EQ, repo_id);
    hy_query_union(acc, q);
    hy_query_free(q);
    if (nevra)
        hy_nevra_free(nevra);
    hy_subject_free(subject);
}

bool listed(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

} // namespace

void Base::fill_sack(bool load_system_repo, bool load_available_repos) {
    std::vector<Repo*> available;
    if (load_available_repos) {
        for (Repo* repo : repos.iter_enabled()) {
            // Load failures are not thrown from here: the repository keeps them, and the failed()
            // check below decides.
            if (!repo->loaded() && !repo->failed()) {
                try {
                    repo->load();
                } catch (const Error&) {
                }
            }
            if (repo->failed()) {
                // Loading it again would only repeat the failure (and its time-outs).
                if (!repo->skip_if_unavailable)
                    throw Error("RepoError", repo->error_);
                continue;
            }
            available.push_back(repo);
        }
    }

    // The lock is taken only after the repository loads, which run without it.
    std::lock_guard lock(detail::library_mutex());
    DnfContext* ctx = native().context(conf);
    auto data = std::make_shared<detail::SackData>();
    data->context = nerox::Ref<DnfContext>::share(ctx);
    data->sack = dnf_sack_new();
    DnfSack* s = data->sack;
    dnf_sack_set_cachedir(s, native().cachedir.c_str());
    dnf_sack_set_rootdir(s, native().root.c_str());
    GError* e = nullptr;
    // A null architecture lets libdnf pick the machine's own.
    if (!dnf_sack_set_arch(s, nullptr, &e) || !dnf_sack_setup(s, DNF_SACK_SETUP_FLAG_MAKE_CACHE_DIR, &e))
        detail::throw_error("SackError", e);
    if (load_system_repo && !dnf_sack_load_system_repo(s, nullptr, DNF_SACK_LOAD_FLAG_NONE, &e))
        detail::throw_error("SackError", e, "Cannot read the RPM database: ");

    g_autoptr(GPtrArray) loaded = g_ptr_array_new();
    for (Repo* repo : available) {
        DnfRepo* r = repo->native_->repo.get();
        // Filelists are always loaded; other metadata only when the repository asks for it.
        int flags = DNF_SACK_LOAD_FLAG_BUILD_CACHE | DNF_SACK_LOAD_FLAG_USE_FILELISTS;
        if (repo->load_metadata_other)
            flags |= DNF_SACK_LOAD_FLAG_USE_OTHER;
        if (!dnf_sack_load_repo(s, dnf_repo_get_repo(r), flags, &e))
            detail::throw_error("SackError", e, "Cannot load repository '" + repo->id + "': ");
        // The sack data keeps a reference to each loaded repository, since the sack's repositories
        // point into those objects.
        data->repos.push_back(repo->native_->repo);
        g_ptr_array_add(loaded, r);
    }
    dnf_sack_filter_modules(s, loaded, native().root.c_str(), nullptr);

    // disable_excludes "all" drops every exclude, a repository id drops that repository's own
    // list, and "main" drops the configuration's list.
    if (!listed(conf.disable_excludes, "all")) {
        // The query starts empty and ignores existing excludes, so it collects every package any
        // pattern names.
        HyQuery excluded = hy_query_create_flags(s, HY_IGNORE_EXCLUDES);
        hy_query_filter_empty(excluded);
        for (Repo* repo : available)
            if (!listed(conf.disable_excludes, repo->id))
                for (const auto& pattern : repo->excludepkgs)
                    add_matches(excluded, s, pattern, repo->id.c_str());
        if (!listed(conf.disable_excludes, "main"))
            for (const auto& pattern : conf.excludepkgs)
                add_matches(excluded, s, pattern, nullptr);
        DnfPackageSet* set = hy_query_run_set(excluded);
        dnf_sack_add_excludes(s, set);
        dnf_packageset_free(set);
        hy_query_free(excluded);
    }
    // sack_ changes only here, so a fill that throws leaves the previous sack, if any, in use.
    sack_ = std::make_unique<Sack>(std::move(data));
}

// ---- loading several repositories at once ----

void load_repos(const std::vector<Repo*>& repos, unsigned threads,
                const std::function<LoadOutcome(Repo&)>& task,
                const std::function<void(const LoadOutcome&)>& on_result) {
    // With no repositories, no threads start and on_result is never called.
    if (repos.empty())
        return;
    std::mutex m;
    std::condition_variable finished;
    std::deque<LoadOutcome> outcomes;
    std::size_t next = 0;

    auto worker = [&] {
        while (true) {
            Repo* repo;
            {
                std::lock_guard lock(m);
                if (next == repos.size())
                    return;
                // next hands each repository to exactly one worker.
                repo = repos[next++];
            }
            LoadOutcome outcome;
            try {
                outcome = task(*repo);
            } catch (const std::exception& e) {
                outcome = {repo->id, false, std::string(e.what()), true};
            } catch (...) {
                outcome = {repo->id, false, std::string("unknown failure"), true};
            }
            std::lock_guard lock(m);
            outcomes.push_back(std::move(outcome));
            finished.notify_one();
        }
    };
    std::vector<std::jthread> pool;
    // Between one thread and one per repository: threads 0 with 3 repositories gives 1, threads 8
    // gives 3.
    unsigned n = std::max(1u, std::min<unsigned>(threads, repos.size()));
    for (unsigned i = 0; i < n; ++i)
        pool.emplace_back(worker);

    // The jthreads are joined when pool goes out of scope, also when on_result fails.
    for (std::size_t taken = 0; taken < repos.size(); ++taken) {
        LoadOutcome outcome;
        {
            std::unique_lock lock(m);
            finished.wait(lock, [&] { return !outcomes.empty(); });
            outcome = std::move(outcomes.front());
            outcomes.pop_front();
        }
        // on_result runs on the calling thread with the lock released, so the workers keep going
        // meanwhile.
        on_result(outcome);
    }
}

} // namespace nerox::dnf
