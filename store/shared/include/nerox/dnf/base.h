#pragma once

// The package-manager base of the package layers: configuration, repositories, metadata loading
// and the package sack, written over libdnf's C API in the terms of the DNF model the layers are
// described in (Base, conf, read_all_repos, add_new_repo, iter_enabled, load, fill_sack).
//
//   auto base = std::make_shared<nerox::dnf::Base>();
//   base->conf.set_fixed(nerox::dnf::BaseSettings::package_layer());
//   base->conf.configure_from_options(options);
//   base->conf.cachedir = cache_folder;
//   base->read_all_repos(options);
//   for (auto* repo : base->repos.iter_enabled())
//       repo->prepare(nerox::dnf::BaseSettings::package_layer().repo);
//   nerox::dnf::load_repos(base->repos.iter_enabled(), 4, load_repo_safe, report_outcome);
//   base->fill_sack();
//   auto installed = base->sack().query().installed().run();
//
// A base belongs to one thread. The only calls that may run on other threads are the loads of
// different repositories of one base at the same time (load_repos), while the owning thread
// waits for them.

#include "nerox/dnf/query.h"
#include "nerox/dnf/repo_config.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nerox::dnf {

// How a repository's cached metadata is used. Default: the cache is used while younger than
// metadata_expire and downloaded again after. Lazy: any cache is used, whatever its age, and the
// metadata is downloaded only when there is none. OnlyCache: never download.
enum class SyncStrategy { Default, Lazy, OnlyCache };

// What is done to every enabled repository before its metadata is loaded.
struct RepoPreparation {
    bool load_metadata_other = true; // the "other" metadata, which carries the change logs
    bool expire = true;              // the cached metadata counts as expired
    SyncStrategy sync = SyncStrategy::Lazy;
    long metadata_expire = 43200; // seconds; -1 never expires
    bool deltarpm = false;
};

// The fixed configuration a package layer gives every new base, and its repository preparation.
struct BaseSettings {
    std::string releasever = "8.0";
    bool fastestmirror = true;
    unsigned max_parallel_downloads = 10;
    long metadata_expire = 43200;
    long metadata_timer_sync = 43200;
    unsigned retries = 3;
    std::optional<unsigned> timeout; // seconds; the package manager's default when none
    bool skip_if_unavailable = true;
    bool best = false;
    RepoPreparation repo;

    // The package-manager access layer: 10 parallel downloads, 12 hours, 3 retries.
    static const BaseSettings& package_layer();
    // Its second variant: 20 parallel downloads, 6 hours (12 per repository), 1 retry, 10 seconds.
    static const BaseSettings& legacy_layer();
};

// The part of a command's preset option set that configures a base.
struct Options {
    std::string releasever;
    std::vector<std::string> excludepkgs;
    std::vector<std::string> disable_excludes; // "all", "main" or repository ids
    std::optional<bool> gpgcheck;
    // Repository patterns with "enable" or "disable", applied in order to the definitions read.
    std::vector<std::pair<std::string, std::string>> repos_ed;
};

// The main configuration of a base. Paths of the target system (reposdir, config_file_path) are
// taken under the test root; cachedir and installroot are real folders.
struct Conf {
    Conf();

    std::map<std::string, std::string> substitutions; // "releasever", "basearch", "arch"
    // Metadata downloads: mirrors sorted by connection speed, files at once, seconds to connect
    // and of stalled transfer.
    bool fastestmirror = false;
    unsigned max_parallel_downloads = 3;
    unsigned timeout = 30;
    long metadata_expire = 172800; // a repository's own value wins
    bool skip_if_unavailable = false;
    // Kept for what reads them; they steer what the store never does through a base (the
    // background refresh timer, package downloads, solving).
    long metadata_timer_sync = 10800;
    unsigned retries = 10;
    bool best = false;
    std::optional<bool> gpgcheck;
    std::string cachedir;
    std::string installroot; // the root folder of the system whose RPM database is read
    std::vector<std::string> excludepkgs;
    std::vector<std::string> disable_excludes;
    std::string config_file_path = "/etc/dnf/dnf.conf";
    std::vector<std::string> reposdir = {"/etc/yum.repos.d", "/etc/yum/repos.d", "/etc/distro.repos.d"};

    // The fixed settings of a layer, in their order; the cache folder is left alone.
    void set_fixed(const BaseSettings& settings);
    // Applies a command's options as the package manager does: excludepkgs are appended item by
    // item, and an empty item empties the list gathered so far.
    void configure_from_options(const Options& options);
    // Dependent options; none of the options a layer sets has one.
    void adjust_conf_options() {}
};

class Base;

// One repository of a base: its definition (which the mirror step may change in place), its
// preparation and the state of its metadata.
class Repo : public RepoConfig {
public:
    Repo(Base& base, RepoConfig config);
    ~Repo();
    Repo(const Repo&) = delete;
    Repo& operator=(const Repo&) = delete;

    bool load_metadata_other = false;
    std::optional<long> metadata_expire; // the main configuration's when none
    bool deltarpm = true;

    // Marks the cached metadata as expired.
    void expire() { expired_ = true; }
    void set_sync_strategy(SyncStrategy strategy) { sync_ = strategy; }
    SyncStrategy sync_strategy() const { return sync_; }
    // All steps of a RepoPreparation, in its order.
    void prepare(const RepoPreparation& preparation);

    // Makes the metadata ready in the cache: downloads it when the sync strategy asks for it.
    // Fails with a RepoError whose text names the repository. May run on a worker thread, at the
    // same time as the loads of other repositories of the same base.
    void load();
    bool loaded() const { return state_ == State::Loaded; }
    bool failed() const { return state_ == State::Failed; }

private:
    friend class Base;
    enum class State { NotLoaded, Loaded, Failed };
    struct Native;

    void load_locked_parts();
    Base& base_;
    bool expired_ = false;
    SyncStrategy sync_ = SyncStrategy::Default;
    State state_ = State::NotLoaded;
    std::string error_;
    std::unique_ptr<Native> native_;
};

// The repositories of a base, by id, in the order they were added.
class RepoDict {
public:
    explicit RepoDict(Base& base) : base_(base) {}
    RepoDict(const RepoDict&) = delete;
    RepoDict& operator=(const RepoDict&) = delete;

    // Fails (ConfigError) when a repository of that id exists.
    Repo& add(RepoConfig config);
    // A repository made in memory: base addresses without "://" are local folders; variables of
    // conf's substitutions are replaced.
    Repo& add_new_repo(const std::string& id, const Conf& conf, const std::vector<std::string>& baseurl);
    std::vector<Repo*> iter_enabled() const;
    Repo* get(const std::string& id) const;
    std::size_t size() const { return repos_.size(); }
    auto begin() const { return repos_.begin(); }
    auto end() const { return repos_.end(); }

private:
    Base& base_;
    std::vector<std::unique_ptr<Repo>> repos_;
};

class Base {
public:
    Base();
    ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    Conf conf;
    RepoDict repos{*this};

    // Reads the repository sections of the main configuration file, then every "*.repo" file of
    // conf.reposdir (sorted by path), with conf's substitutions. A file that cannot be read or
    // parsed, a bad id or a repeated id is skipped with a warning; a main configuration file that
    // cannot be parsed fails the call.
    void read_all_repos(const Options& options = {});

    // Fills the sack with the installed packages of conf.installroot and the packages of the
    // enabled repositories (loading those not loaded yet), then applies the excludes. A
    // repository whose load failed is left out when it may be skipped, else it fails the call.
    void fill_sack(bool load_system_repo = true, bool load_available_repos = true);
    bool has_sack() const { return sack_ != nullptr; }
    // Fails (AttributeError) before fill_sack has succeeded.
    const Sack& sack() const;

    // The update (advisory) filters of the base applied to q. No part of the system sets any, so
    // the query comes back unchanged.
    Query merge_update_filters(const Query& q, bool warning = true, bool upgrade = false) const;

private:
    friend class Repo;
    struct Native;
    Native& native();
    std::unique_ptr<Native> native_;
    std::unique_ptr<Sack> sack_;
};

// Result of loading one repository: its id, whether it loaded, and the failure's text.
struct LoadOutcome {
    std::string id;
    bool ok = false;
    std::optional<std::string> error;
    bool raised = false; // the task itself failed; error holds its text
};

// Runs `task` for every repository on a pool of min(threads, repositories) worker threads, all
// tasks handed to the pool before any result is taken, and calls `on_result` on the calling
// thread with each outcome in the order the tasks finish. Returns when every task has ended, also
// when on_result fails (its failure is then raised). A task that fails gives an outcome with
// `raised` set.
void load_repos(const std::vector<Repo*>& repos, unsigned threads,
                const std::function<LoadOutcome(Repo&)>& task,
                const std::function<void(const LoadOutcome&)>& on_result);

} // namespace nerox::dnf
