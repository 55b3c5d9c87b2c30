// The package-manager adapter against real libdnf: repositories served by the test bed's web
// server on 127.0.0.1, installed packages in real RPM databases in folders of the test bed.
#include "dnf_fixture.h"

#include "nerox/dnf/base.h"
#include "nerox/dnf/library.h"
#include "nerox/errors.h"
#include "nerox/paths.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using dnf_fixture::Pkg;
using nerox::dnf::Base;
using nerox::dnf::BaseSettings;
using nerox::dnf::LoadOutcome;
using nerox::dnf::Repo;
using nerox::dnf::Subject;
using nerox::dnf::SyncStrategy;

namespace {

// One message captured from the libraries' logging, with its level and log domain.
struct Record {
    nerox::logging::Level level;
    std::string domain, message;
};

// Shared between the sink and the tests under a mutex, since the libraries may log from loading
// threads.
std::mutex records_mutex;
std::vector<Record> records;

void capture_library_logs() {
    nerox::dnf::route_library_logs(
        [](nerox::logging::Level level, std::string_view domain, std::string_view message) {
            std::lock_guard lock(records_mutex);
            records.push_back({level, std::string(domain), std::string(message)});
        });
}

// Returns the captured records and empties the buffer, so each check sees only messages logged
// since the last take.
std::vector<Record> take_records() {
    std::lock_guard lock(records_mutex);
    return std::exchange(records, {});
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The parent folders are made first, and an existing file is overwritten.
    std::ofstream(file) << text;
}

// The requests the web server answered below /repos/NAME/, in the order it logged them.
std::vector<nlohmann::json> requests(const std::string& repo) {
    std::vector<nlohmann::json> out;
    // The server's log is read whole on each call, so counts are cumulative and the tests compare
    // them before and after. The trailing slash in the prefix keeps "cached" from matching a
    // repository named "cached2".
    std::ifstream in(fs::path(std::getenv("TESTBED_DIR")) / "http.jsonl");
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line);
        if (j["path"].get<std::string>().starts_with("/repos/" + repo + "/"))
            out.push_back(j);
    }
    return out;
}

// Writes the packages as a repository under the served folder and returns its address, which ends
// in "/".
std::string served(const std::string& name, const std::vector<Pkg>& packages) {
    dnf_fixture::write_repo(dnf_fixture::repos_dir() / name, packages);
    return dnf_fixture::http_url() + "/repos/" + name + "/";
}

// One test's own folders: a target-system folder under the test root for definitions, a cache
// and an install root with an RPM database.
struct Workspace {
    // target is the folder as the adapter sees it below the store root, and dir is the same folder
    // on disk. Removing it first makes every run start from empty folders with an empty [main]
    // configuration.
    explicit Workspace(const std::string& name)
        : target("/cases/" + name), dir(nerox::paths::system(target)) {
        fs::remove_all(dir);
        fs::create_directories(dir / "root");
        write(dir / "dnf.conf", "[main]\n");
    }

    // The configuration file and repository folders are given as target paths, and the repository
    // files written under dir are found through them. The cache and install root are given as
    // paths on disk.
    std::shared_ptr<Base> base(const BaseSettings& settings = BaseSettings::package_layer()) const {
        auto b = std::make_shared<Base>();
        b->conf.set_fixed(settings);
        b->conf.cachedir = (dir / "cache").string();
        b->conf.installroot = (dir / "root").string();
        b->conf.config_file_path = target + "/dnf.conf";
        b->conf.reposdir = {target + "/yum.repos.d", target + "/distro.repos.d"};
        return b;
    }

    void repo_file(const std::string& name, const std::string& text) const {
        write(dir / "yum.repos.d" / name, text);
    }

    std::string target;
    fs::path dir;
};

std::string repo_section(const std::string& id, const std::string& url) {
    return "[" + id + "]\nname=" + id + "\nbaseurl=" + url + "\nenabled=1\ngpgcheck=0\n";
}

std::vector<std::string> ids(const std::vector<Repo*>& repos) {
    std::vector<std::string> out;
    for (auto* r : repos)
        out.push_back(r->id);
    return out;
}

// Packages are listed as name-version.arch and sorted, so checks do not depend on query order.
std::vector<std::string> names(const nerox::dnf::Query& q) {
    std::vector<std::string> out;
    for (const auto& p : q.run())
        out.push_back(p.name() + "-" + p.version() + "." + p.arch());
    std::sort(out.begin(), out.end());
    return out;
}

// Only nerox::Error becomes a failed outcome carrying its message; any other exception propagates
// to the test.
LoadOutcome load_safe(Repo& repo) {
    try {
        repo.load();
        return {repo.id, true, std::nullopt};
    } catch (const nerox::Error& e) {
        return {repo.id, false, std::string(e.what())};
    }
}

// Each enabled repository is prepared with the package layer's repository settings before loading,
// and load failures are dropped. Tests check loaded() or the sack instead.
void load_all(Base& base) {
    for (auto* repo : base.repos.iter_enabled()) {
        repo->prepare(BaseSettings::package_layer().repo);
        load_safe(*repo);
    }
}

class Adapter : public ::testing::Test {
protected:
    // The sink is routed again for every test, and records left over from earlier work are
    // discarded.
    void SetUp() override {
        capture_library_logs();
        take_records();
    }
};

// ---- repository definitions ----

TEST_F(Adapter, DefinitionsAreReadWithThePackageManagersRules) {
    Workspace ws("definitions");
    // The main configuration carries its own exclude and a repository section besides [main].
    write(ws.dir / "dnf.conf", "[main]\nexclude=ignored\n[inmain]\nbaseurl=http://main.example/\n");
    // Exercises variable substitution, a continuation line adding a second baseurl, an invalid id,
    // a disabled section and an unknown option.
    ws.repo_file("b.repo",
                 "# comment\n[b-$basearch]\nname=B $releasever\n"
                 "baseurl=http://x.example/$releasever/$basearch/\n  http://y.example/${releasever}/\n"
                 "enabled=1\nexclude=foo bar*\npriority=7\nsslverify=0\nnosuchoption=1\n"
                 "[bad/id]\nbaseurl=http://bad.example/\n"
                 "[off]\nbaseurl=http://off.example/\nenabled=0\n");
    // A second definition of "inmain" is warned about, and "inmain" appears only once in the list.
    ws.repo_file("dup.repo", "[inmain]\nbaseurl=http://again.example/\n");
    ws.repo_file("broken.repo", "[broken]\nthis line has no equals sign\n");
    // Only names ending in ".repo" that are not hidden are read, so neither this file nor
    // ".hidden.repo" adds a repository.
    ws.repo_file("ignored.repo.bak", "[notread]\nbaseurl=http://n.example/\n");
    ws.repo_file(".hidden.repo", "[hidden]\nbaseurl=http://h.example/\n");
    write(ws.dir / "distro.repos.d/z.repo", "[z]\nbaseurl=http://z.example/\n");

    auto base = ws.base();
    base->read_all_repos();
    // The architecture is taken from the substitutions, so the expected ids hold on any machine.
    const std::string arch = base->conf.substitutions.at("basearch");
    std::vector<std::string> all;
    for (const auto& r : base->repos)
        all.push_back(r->id);
    // Main configuration first, then the files sorted by path folder by folder ("distro" < "yum").
    EXPECT_EQ(all, (std::vector<std::string>{"inmain", "z", "b-" + arch, "off"}));
    EXPECT_EQ(ids(base->repos.iter_enabled()), (std::vector<std::string>{"inmain", "z", "b-" + arch}));

    Repo& b = *base->repos.get("b-" + arch);
    // $releasever is substituted as 8.0 by the package layer's settings.
    EXPECT_EQ(b.name, "B 8.0");
    EXPECT_EQ(b.baseurl,
              (std::vector<std::string>{"http://x.example/8.0/" + arch + "/", "http://y.example/8.0/"}));
    EXPECT_EQ(b.excludepkgs, (std::vector<std::string>{"foo", "bar*"}));
    EXPECT_TRUE(b.skip_if_unavailable) << "inherited from the layer's main configuration";
    // Only the extra options priority and sslverify are kept, in file order; the unknown option is
    // left out.
    EXPECT_EQ(b.options,
              (std::vector<std::pair<std::string, std::string>>{{"priority", "7"}, {"sslverify", "0"}}));
    EXPECT_EQ(base->repos.get("inmain")->baseurl, std::vector<std::string>{"http://main.example/"});

    std::string warnings;
    for (const auto& r : take_records())
        if (r.domain == "nerox-dnf" && r.level == nerox::logging::Level::WARNING)
            warnings += r.message + "\n";
    // The warning names the invalid byte and its position in the id.
    EXPECT_NE(warnings.find("Bad id for repo: bad/id, byte = / 3"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("Repository inmain is listed more than once"), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("broken.repo', skipping."), std::string::npos) << warnings;

    // Enable and disable patterns are applied in order after reading.
    auto edited = ws.base();
    // Later patterns win: "*" disables every repository, then "b-*" and "off" are enabled again,
    // the latter despite enabled=0 in its file.
    edited->read_all_repos({.repos_ed = {{"*", "disable"}, {"b-*", "enable"}, {"off", "enable"}}});
    EXPECT_EQ(ids(edited->repos.iter_enabled()), (std::vector<std::string>{"b-" + arch, "off"}));

    // A main configuration file that cannot be parsed fails the whole read.
    write(ws.dir / "dnf.conf", "[main]\nnot an option line\n");
    auto broken = ws.base();
    try {
        broken->read_all_repos();
        FAIL() << "no failure";
    } catch (const nerox::Error& e) {
        EXPECT_EQ(e.kind(), "ConfigError");
        EXPECT_NE(std::string(e.what()).find("dnf.conf\" failed"), std::string::npos) << e.what();
    }
}

TEST_F(Adapter, RepositoriesAddedInMemory) {
    Workspace ws("in-memory");
    auto base = ws.base();
    // Variables in the addresses are substituted, and a relative path becomes a file address below
    // the current folder.
    auto& r =
        base->repos.add_new_repo("partner_", base->conf, {"http://p.example/$releasever/", "relative/dir"});
    EXPECT_EQ(r.baseurl[0], "http://p.example/8.0/");
    EXPECT_EQ(r.baseurl[1], "file://" + (fs::current_path() / "relative/dir").string());
    EXPECT_TRUE(r.enabled);
    EXPECT_TRUE(r.skip_if_unavailable);
    // Adding a second repository under an id already present raises ConfigError.
    try {
        base->repos.add_new_repo("partner_", base->conf, {"http://other.example/"});
        FAIL() << "a second repository of one id was added";
    } catch (const nerox::Error& e) {
        EXPECT_EQ(e.kind(), "ConfigError");
    }
}

// ---- metadata ----

TEST_F(Adapter, MetadataIsDownloadedOnceAndThenTakenFromTheCacheLazily) {
    Workspace ws("cache");
    ws.repo_file("cached.repo", repo_section("cached", served("cached", {{.name = "cached-pkg"}})));

    auto first = ws.base();
    first->read_all_repos();
    load_all(*first);
    ASSERT_TRUE(first->repos.get("cached")->loaded());
    auto paths = requests("cached");
    // The first load downloads four files.
    ASSERT_EQ(paths.size(), 4u) << "repomd, primary, filelists and other";
    EXPECT_TRUE(std::any_of(paths.begin(), paths.end(), [](auto& j) {
        return j["path"].template get<std::string>().ends_with("-other.xml");
    }));

    // Lazy synchronisation uses the cache although it counts as expired.
    auto second = ws.base();
    second->read_all_repos();
    load_all(*second);
    EXPECT_TRUE(second->repos.get("cached")->loaded());
    // Still four, so the second load took everything from the cache.
    EXPECT_EQ(requests("cached").size(), 4u) << "the cache was not used";
    second->fill_sack();
    EXPECT_EQ(names(second->sack().query().available()), std::vector<std::string>{"cached-pkg-1.0.noarch"});

    // The default strategy downloads again once the cache is older than metadata_expire; a
    // repository not prepared leaves the "other" metadata out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    auto third = ws.base();
    third->read_all_repos();
    Repo& r = *third->repos.get("cached");
    r.metadata_expire = 0;
    r.load();
    EXPECT_EQ(requests("cached").size(), 7u);

    // Without a cache, cache-only fails.
    auto fresh = ws.base();
    fresh->conf.cachedir = (ws.dir / "cache2").string();
    fresh->read_all_repos();
    Repo& only = *fresh->repos.get("cached");
    only.set_sync_strategy(SyncStrategy::OnlyCache);
    try {
        only.load();
        FAIL() << "loaded without a cache";
    } catch (const nerox::Error& e) {
        EXPECT_EQ(std::string(e.what()), "Cache-only enabled but no cache for 'cached'");
    }
    // The failure stays recorded on the repository after the exception.
    EXPECT_TRUE(only.failed());
    auto again = ws.base();
    again->conf.cachedir = (ws.dir / "cache3").string();
    again->read_all_repos();
    again->repos.get("cached")->load();
    auto all = requests("cached");
    // The load into a new cache adds three more requests (7 + 3). The loop checks that none of the
    // requests after the first load fetched "other" metadata.
    ASSERT_EQ(all.size(), 10u);
    for (std::size_t i = 4; i < all.size(); ++i)
        EXPECT_FALSE(all[i]["path"].get<std::string>().ends_with("-other.xml"));
}

TEST_F(Adapter, AFailingRepositoryIsReportedAndLeftOutOfTheSack) {
    Workspace ws("failing");
    ws.repo_file("two.repo", repo_section("good", served("good", {{.name = "good-pkg"}})) +
                                 repo_section("dead", dnf_fixture::http_url() + "/repos/no-such-repo/"));
    // An installed package in the install root's RPM database puts a system package into the sack
    // as well.
    dnf_fixture::install(ws.dir / "root", {{.name = "fail-installed"}});
    auto base = ws.base();
    base->read_all_repos();
    std::vector<LoadOutcome> outcomes;
    for (auto* repo : base->repos.iter_enabled())
        outcomes.push_back(load_safe(*repo));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[0].ok);
    EXPECT_FALSE(outcomes[1].ok);
    EXPECT_TRUE(outcomes[1].error->starts_with("Failed to download metadata for repo 'dead': "))
        << *outcomes[1].error;
    base->fill_sack();
    // The dead repository is skipped because the layer allows skipping, and the sack holds the
    // installed package and the good repository's package.
    EXPECT_EQ(names(base->sack().query()),
              (std::vector<std::string>{"fail-installed-1.0.noarch", "good-pkg-1.0.noarch"}));
    std::size_t dead_requests = requests("no-such-repo").size();

    // A repository that may not be skipped fails the fill; it is not asked again.
    auto strict = ws.base();
    strict->read_all_repos();
    strict->repos.get("dead")->skip_if_unavailable = false;
    try {
        strict->fill_sack();
        FAIL() << "filled without the required repository";
    } catch (const nerox::Error& e) {
        EXPECT_EQ(e.kind(), "RepoError");
    }
    EXPECT_FALSE(strict->has_sack());
    // The strict fill asked the dead repository exactly as often as the first failed load did.
    EXPECT_EQ(requests("no-such-repo").size(), 2 * dead_requests);
    try {
        (void)strict->sack();
        FAIL() << "a sack before fill_sack succeeded";
    } catch (const nerox::Error& e) {
        // After a failed fill there is no sack, and asking for one raises AttributeError.
        EXPECT_EQ(e.kind(), "AttributeError");
    }
}

TEST_F(Adapter, LoadsRunSideBySideAndReportInTheOrderTheyFinish) {
    Workspace ws("parallel");
    // The web server delays repomd.xml of "slow" by 0.8 s and of "mid" by 0.4 s.
    ws.repo_file("p.repo", repo_section("slow", served("slow", {{.name = "slow-pkg"}})) +
                               repo_section("mid", served("mid", {{.name = "mid-pkg"}})) +
                               repo_section("fast", served("fast", {{.name = "fast-pkg"}})));
    auto base = ws.base();
    base->read_all_repos();
    std::vector<std::string> order;
    // Up to four loads run at once, and the callback gets each outcome as its load finishes.
    nerox::dnf::load_repos(base->repos.iter_enabled(), 4, load_safe, [&](const LoadOutcome& o) {
        EXPECT_TRUE(o.ok) << o.id << ": " << o.error.value_or("");
        order.push_back(o.id);
    });
    // The server's delays make the finishing order fast, mid, slow, although slow is listed first.
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "mid", "slow"}));
    auto slow = requests("slow"), mid = requests("mid");
    ASSERT_FALSE(slow.empty());
    ASSERT_FALSE(mid.empty());
    // mid's first request started before slow's first one ended, so the downloads ran side by
    // side.
    EXPECT_LT(mid[0]["start"].get<double>(), slow[0]["end"].get<double>()) << "the downloads did not overlap";
    base->fill_sack();
    EXPECT_EQ(base->sack().query().size(), 3u);
}

TEST_F(Adapter, ThePoolRunsAtMostItsSizeAndTakesEveryResult) {
    Workspace ws("pool");
    struct Case {
        std::size_t repos;
        unsigned threads;
        int most;
    };
    // Each case gives the repository count, the thread count and the expected peak of loads at
    // once, which is the smaller of the two counts.
    for (const Case c : {Case{2, 4, 2}, Case{9, 4, 4}, Case{1, 4, 1}, Case{5, 1, 1}}) {
        Base base;
        // The repositories exist only in memory; the task below replaces downloading.
        for (std::size_t i = 0; i < c.repos; ++i)
            base.repos.add({.id = "r" + std::to_string(i)});
        std::atomic<int> running = 0, most = 0;
        std::set<std::string> seen;
        std::vector<Repo*> all = base.repos.iter_enabled();
        nerox::dnf::load_repos(
            all, c.threads,
            [&](Repo& r) {
                int now = ++running;
                int m = most;
                // Raises the recorded peak to the current count only if the count is higher,
                // retrying when another thread changed the peak in between.
                while (now > m && !most.compare_exchange_weak(m, now)) {
                }
                // Each task sleeps long enough that tasks overlap whenever the pool has the
                // threads for it.
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                --running;
                if (r.id == "r1")
                    throw nerox::Error("RuntimeError", "task failed");
                return LoadOutcome{r.id, true, std::nullopt};
            },
            [&](const LoadOutcome& o) {
                seen.insert(o.id);
                EXPECT_EQ(o.raised, o.id == "r1");
                if (o.raised)
                    EXPECT_EQ(*o.error, "task failed");
            });
        EXPECT_EQ(seen.size(), c.repos);
        EXPECT_EQ(most.load(), c.most) << c.repos << " repositories, " << c.threads << " threads";
    }
}

TEST_F(Adapter, CredentialsReachTheServerButNoRecordCarriesThem) {
    Workspace ws("credentials");
    // The web server answers below /repos/secret/ only to the user "demo" with "s3cr@t:x\y".
    std::string url = served("secret", {{.name = "secret-pkg"}});
    // The password is percent-encoded in the address: %40 is "@", %3A is ":" and %5C is a
    // backslash.
    std::string with_user = "http://demo:s3cr%40t%3Ax%5Cy@" + url.substr(std::string("http://").size());
    auto base = ws.base();
    auto& repo = base->repos.add_new_repo("secret_", base->conf, {with_user});
    repo.prepare(BaseSettings::package_layer().repo);
    auto outcome = load_safe(repo);
    EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
    auto seen = requests("secret");
    ASSERT_FALSE(seen.empty());
    for (const auto& j : seen) {
        EXPECT_EQ(j["user"], "demo");
        EXPECT_EQ(j["status"], 200);
    }
    auto logged = take_records();
    EXPECT_FALSE(logged.empty());
    // The libraries logged during the load, yet no message contains any part of the password.
    for (const auto& r : logged)
        EXPECT_EQ(r.message.find("s3cr"), std::string::npos) << r.message;

    auto anonymous = ws.base();
    // A separate cache ensures that the anonymous repository cannot reuse the metadata already
    // downloaded with credentials.
    anonymous->conf.cachedir = (ws.dir / "cache-anonymous").string();
    auto& open = anonymous->repos.add_new_repo("open_", anonymous->conf, {url});
    auto failed = load_safe(open);
    EXPECT_FALSE(failed.ok);
    auto refused = requests("secret");
    ASSERT_GT(refused.size(), seen.size());
    // The server refused the request without a user with status 401.
    EXPECT_EQ(refused.back()["status"], 401);
    EXPECT_TRUE(refused.back()["user"].is_null());
}

TEST_F(Adapter, LocalRepositoriesAreReadInPlace) {
    Workspace ws("local");
    dnf_fixture::write_repo(ws.dir / "local-repo", {{.name = "local-pkg"}});
    auto base = ws.base();
    auto& repo =
        base->repos.add_new_repo("local_", base->conf, {"file://" + (ws.dir / "local-repo").string()});
    repo.load();
    base->fill_sack();
    EXPECT_EQ(names(base->sack().query()), std::vector<std::string>{"local-pkg-1.0.noarch"});
    // A file address is read in place, so no cache folder named id-releasever-basearch is made for
    // it.
    EXPECT_FALSE(fs::exists(ws.dir / ("cache/local_-8.0-" + base->conf.substitutions.at("basearch"))));
}

// ---- sack and queries ----

class Sack : public Adapter {
protected:
    // One workspace is shared by every Sack test. It holds four installed packages and a served
    // repository whose section is followed by an "exclude=excluded-*" line.
    static void SetUpTestSuite() {
        ws = std::make_unique<Workspace>("sack");
        dnf_fixture::install(
            ws->dir / "root",
            {{.name = "inst-a"}, {.name = "oldtool"}, {.name = "keep", .epoch = 1}, {.name = "mainex"}});
        ws->repo_file(
            "sack.repo",
            repo_section(
                "sackrepo",
                served("sackrepo", {{.name = "inst-a", .version = "2.0"},
                                    {.name = "inst-a", .version = "1.5"},
                                    {.name = "newtool", .version = "2.0", .obsoletes = {"oldtool"}},
                                    {.name = "srcobs", .arch = "src", .obsoletes = {"oldtool"}},
                                    {.name = "prov-only", .provides = {"virtual-x"}},
                                    {.name = "excluded-1"},
                                    {.name = "mainex", .version = "3.0"},
                                    {.name = "desk", .files = {"/usr/share/applications/desk.desktop"}}})) +
                "exclude=excluded-*\n");
    }
    static void TearDownTestSuite() { ws.reset(); }

    // Each call builds a new base with the given main-configuration excludes (mainex by default)
    // and disable_excludes list, loads every repository and fills the sack.
    std::shared_ptr<Base> filled(const std::vector<std::string>& excludes = {"mainex"},
                                 const std::vector<std::string>& disable = {}) {
        auto base = ws->base();
        base->conf.configure_from_options({.excludepkgs = excludes, .disable_excludes = disable});
        base->read_all_repos();
        load_all(*base);
        base->fill_sack();
        return base;
    }

    static inline std::unique_ptr<Workspace> ws;
};

TEST_F(Sack, TheQueriesOfTheModel) {
    auto base = filled();
    auto q = base->sack().query();
    // mainex is installed but hidden by the default main exclude.
    EXPECT_EQ(names(q.installed()),
              (std::vector<std::string>{"inst-a-1.0.noarch", "keep-1.0.noarch", "oldtool-1.0.noarch"}));
    // Both newer versions of inst-a count as upgrades of the installed 1.0, and latest() keeps
    // only 2.0.
    EXPECT_EQ(names(q.upgrades()), (std::vector<std::string>{"inst-a-1.5.noarch", "inst-a-2.0.noarch"}));
    EXPECT_EQ(names(q.upgrades().latest()), std::vector<std::string>{"inst-a-2.0.noarch"});
    EXPECT_EQ(names(q.available().latest()),
              (std::vector<std::string>{"desk-1.0.noarch", "inst-a-2.0.noarch", "newtool-2.0.noarch",
                                        "prov-only-1.0.noarch", "srcobs-1.0.src"}));
    // Both packages that obsolete the installed oldtool are found, and the arch filter then drops
    // the source package.
    auto obsoleting = q.filter_obsoletes_by_priority(q.installed());
    EXPECT_EQ(names(obsoleting), (std::vector<std::string>{"newtool-2.0.noarch", "srcobs-1.0.src"}));
    EXPECT_EQ(names(obsoleting.filterm_arch_neq({"src", "nosrc"})),
              std::vector<std::string>{"newtool-2.0.noarch"});
    EXPECT_TRUE(q.filter_empty().empty());
    EXPECT_EQ(names(q.filter_file_glob("/usr/share/applications/*.desktop")),
              std::vector<std::string>{"desk-1.0.noarch"});
    EXPECT_EQ(names(q.filter_name("INST-A", true).installed()),
              std::vector<std::string>{"inst-a-1.0.noarch"});
    EXPECT_EQ(names(base->merge_update_filters(q.upgrades(), false, true)), names(q.upgrades()));
}

TEST_F(Sack, BestMatchesOfASpecification) {
    auto base = filled();
    auto q = base->sack().query();
    struct Case {
        std::string spec;
        bool icase, provides;
        std::vector<std::string> found;
    };
    // The cases show that letter case matters only without icase, that name-version, name.arch,
    // globs and file paths all match, that provides count only with their flag, and that excluded
    // packages are never found.
    const Case cases[] = {
        {"INST-A", true, false, {"inst-a-1.0.noarch", "inst-a-1.5.noarch", "inst-a-2.0.noarch"}},
        {"INST-A", false, false, {}},
        {"inst-a-2.0", true, false, {"inst-a-2.0.noarch"}},
        {"inst-a.noarch", true, false, {"inst-a-1.0.noarch", "inst-a-1.5.noarch", "inst-a-2.0.noarch"}},
        {"inst-*", true, false, {"inst-a-1.0.noarch", "inst-a-1.5.noarch", "inst-a-2.0.noarch"}},
        {"virtual-x", true, false, {}},
        {"virtual-x", true, true, {"prov-only-1.0.noarch"}},
        {"/usr/share/applications/desk.desktop", true, false, {"desk-1.0.noarch"}},
        {"nothing-like-it", true, false, {}},
        {"excluded-1", true, false, {}},
    };
    for (const auto& c : cases) {
        auto found = Subject(c.spec, c.icase).get_best_query(base->sack(), true, c.provides, true, true, &q);
        EXPECT_EQ(names(found), c.found) << c.spec;
    }
    // Plain names are answered from the name index: the same packages as the name form.
    for (const auto& p : base->sack().query(false).run()) {
        std::string upper = p.name();
        for (auto& c : upper)
            c = g_ascii_toupper(c);
        for (const auto& spec : {p.name(), upper})
            EXPECT_EQ(names(Subject(spec, true).get_best_query(base->sack(), true, false, true, true, &q)),
                      names(q.filter_name(p.name(), true)))
                << spec;
    }
    auto installed = q.installed();
    // Limiting the search to installed packages limits the result to the installed version.
    EXPECT_EQ(
        names(Subject("inst-a", true).get_best_query(base->sack(), true, false, true, true, &installed)),
        std::vector<std::string>{"inst-a-1.0.noarch"});
}

TEST_F(Sack, ExcludesOfTheMainConfigurationAndOfRepositories) {
    struct Case {
        std::vector<std::string> excludes, disable;
        std::vector<std::string> hidden;
    };
    // hidden lists the packages that excludes remove from the visible query. "main" lifts only the
    // main exclude, a repository id lifts only that repository's exclude, and "all" lifts both.
    // The main exclude hides the installed mainex as well.
    const Case cases[] = {
        {{"mainex"}, {}, {"excluded-1-1.0.noarch", "mainex-1.0.noarch", "mainex-3.0.noarch"}},
        {{}, {}, {"excluded-1-1.0.noarch"}},
        {{"mainex"}, {"main"}, {"excluded-1-1.0.noarch"}},
        {{"mainex"}, {"sackrepo"}, {"mainex-1.0.noarch", "mainex-3.0.noarch"}},
        {{"mainex"}, {"all"}, {}},
        // An empty item empties the list gathered before it.
        {{"mainex", "", "keep"}, {}, {"excluded-1-1.0.noarch", "keep-1.0.noarch"}},
        // Items are patterns as they stand: a comma does not separate.
        {{"mainex,keep"}, {}, {"excluded-1-1.0.noarch"}},
        {{"mainex-3.0"}, {}, {"excluded-1-1.0.noarch", "mainex-3.0.noarch"}},
    };
    for (const auto& c : cases) {
        auto base = filled(c.excludes, c.disable);
        auto all = base->sack().query(false), visible = base->sack().query();
        EXPECT_EQ(names(all.difference(visible)), c.hidden)
            << ::testing::PrintToString(c.excludes) << " " << ::testing::PrintToString(c.disable);
    }
}

TEST_F(Sack, PackagesAndQueriesOutliveTheirBase) {
    auto base = filled();
    auto upgrades = base->sack().query().upgrades();
    auto packages = base->sack().query().installed().filter_name("keep").run();
    base.reset();
    // The queries and packages taken earlier keep their results after the base is released.
    EXPECT_EQ(names(upgrades), (std::vector<std::string>{"inst-a-1.5.noarch", "inst-a-2.0.noarch"}));
    ASSERT_EQ(packages.size(), 1u);
    const auto& keep = packages[0];
    // The epoch shows in the nevra as "1:", and an installed package reports the repository name
    // @System.
    EXPECT_EQ(keep.nevra(), "keep-1:1.0-1.noarch");
    EXPECT_EQ(keep.epoch(), 1u);
    EXPECT_EQ(keep.reponame(), "@System");
    EXPECT_TRUE(keep.installed());
    auto copy = keep;
    EXPECT_TRUE(copy == keep);
}

// ---- the libraries ----

TEST_F(Adapter, TheLibrariesLogThroughTheSinkUntilTheStateIsReset) {
    Workspace ws("library");
    auto base = ws.base();
    auto& repo =
        base->repos.add_new_repo("logged_", base->conf, {served("logged", {{.name = "logged-pkg"}})});
    repo.load();
    base->fill_sack();
    std::set<std::string> domains;
    for (const auto& r : take_records())
        domains.insert(r.domain);
    // Loading and filling send records through the sink from both the librepo and libdnf domains.
    EXPECT_TRUE(domains.count("librepo"));
    EXPECT_TRUE(domains.count("libdnf"));

    nerox::dnf::reset_library_state();
    auto after = ws.base();
    after->conf.cachedir = (ws.dir / "cache-after").string();
    after->repos.add_new_repo("logged_", after->conf, {dnf_fixture::http_url() + "/repos/logged/"}).load();
    after->fill_sack();
    // After the reset nothing reaches the sink, yet loading and filling still work.
    EXPECT_TRUE(take_records().empty());
    EXPECT_EQ(after->sack().query().size(), 1u);

    auto modules = nerox::dnf::loaded_modules("dnf");
    // The libdnf shared library is among the modules loaded for "dnf".
    EXPECT_TRUE(
        std::any_of(modules.begin(), modules.end(), [](auto& m) { return m.starts_with("libdnf.so"); }));
}

} // namespace
