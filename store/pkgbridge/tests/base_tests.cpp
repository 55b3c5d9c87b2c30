// recreate_dnf_base_query and unload_dnf inside a test bed: the root's configuration and
// repository files change between cases, the repositories are served by the test bed's web
// server (delays and basic authentication scripted in base_http.json).
#include "layer_fixture.h"

#include "cmdpresets/cmdpresets.h"

using namespace layer_fixture;
using dnf_fixture::Pkg;

namespace {

// The option set the cases seed and read back: recreate_dnf_base_query is expected to write the
// gathered excludes into excludepkgs, and the partner repositories into repofrompath when asked to
// use them.
auto& opts() {
    return cmdpresets::opts_changelogs;
}

// Suite state and per-case state. The layer and the RPM database are set up once per suite. Each
// case then starts from a dnf.conf with a bare [main], no distro.repos.d, and an empty
// yum.repos.d.
class Base : public ::testing::Test {
protected:
    // load_layer comes first because it makes the cache folder the layer needs. The single
    // installed package, base-installed-1.0.noarch, is what
    // NoEnabledRepositoryGivesTheInstalledPackagesOnly expects to find alone in the sack.
    static void SetUpTestSuite() {
        load_layer();
        installed({{.name = "base-installed"}});
    }
    // Without this reset, an exclude key, a distro folder or repository files left by an earlier
    // case would leak into the next one.
    void SetUp() override {
        write(root_path("/etc/dnf/dnf.conf"), "[main]\n");
        fs::remove_all(root_path("/etc/distro.repos.d"));
        repo_files({});
    }
};

// The excludes can come from dnf.conf's [main], from the .repo files in yum.repos.d, and from
// distro.repos.d when it is a folder.
TEST_F(Base, ExcludesAreGatheredFromTheThreeSources) {
    // Only "ex" serves packages. "ex-empty" serves none, so the other sections can carry exclude
    // keys without adding packages, and the names missing from "ex" show exactly what was
    // excluded.
    std::string url = served("ex", {{.name = "pa"}, {.name = "pb"}, {.name = "pc"}, {.name = "pd"}});
    std::string empty = served("ex-empty", {});
    // main is the dnf.conf text. repos and distro are the extra files for the two folders.
    // distro_is_file puts a plain file where the distro folder would be. excludepkgs and available
    // are the expected option value and the names left in "ex".
    struct Case {
        std::string what, main;
        std::map<std::string, std::string> repos, distro;
        bool distro_is_file;
        std::vector<std::string> excludepkgs, available;
    };
    const std::vector<std::string> all = {"pa-1.0.noarch", "pb-1.0.noarch", "pc-1.0.noarch", "pd-1.0.noarch"};
    // "kept" means the seeded value survived, because no source had an exclude key. In the
    // disabled-sections case, enabled=true adds nothing just as enabled=0 does, so only a literal
    // 1 counts as enabled here.
    const Case cases[] = {
        {"no exclude anywhere keeps the list", "[main]\n", {}, {}, false, {"kept"}, all},
        {"an empty main key gives one empty item", "[main]\nexclude=\n", {}, {}, false, {""}, all},
        {"a repository text alone",
         "[main]\n",
         {{"other.repo", section("other", empty, "exclude=pb\n")}},
         {},
         false,
         {"pb"},
         {"pa-1.0.noarch", "pc-1.0.noarch", "pd-1.0.noarch"}},
        {"main first, then the repository texts",
         "[main]\nexclude=pa\n",
         {{"other.repo", section("other", empty, "exclude=pb pc\n")}},
         {},
         false,
         {"pa", "pb", "pc"},
         {"pd-1.0.noarch"}},
        {"a name holding .repo without ending in it is not read",
         "[main]\nexclude=pa\n",
         {{"other.repo.off", section("other", empty, "exclude=pb\n")}},
         {},
         false,
         {"pa"},
         {"pb-1.0.noarch", "pc-1.0.noarch", "pd-1.0.noarch"}},
        {"disabled sections add nothing",
         "[main]\n",
         {{"other.repo", "[off]\nbaseurl=" + empty + "\nenabled=0\nexclude=pa\n[on]\nbaseurl=" + empty +
                             "\nenabled=true\nexclude=pb\n"}},
         {},
         false,
         {"kept"},
         all},
        {"the distro folder is read when it is a folder",
         "[main]\nexclude=pa\n",
         {},
         {{"d.repo", section("d", empty, "exclude=pd\n")}},
         false,
         {"pa", "pd"},
         {"pb-1.0.noarch", "pc-1.0.noarch"}},
        {"the distro entry as a plain file is skipped",
         "[main]\nexclude=pc\n",
         {},
         {},
         true,
         {"pc"},
         {"pa-1.0.noarch", "pb-1.0.noarch", "pd-1.0.noarch"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The option is reseeded before every case, so a case where no source has an exclude shows
        // the option untouched rather than whatever the previous case gathered.
        opts().excludepkgs = {"kept"};
        write(root_path("/etc/dnf/dnf.conf"), c.main);
        // ex.repo is added to every case's files, because repo_files leaves the folder holding
        // exactly the given files and "ex" must always be there to count from.
        auto files = c.repos;
        files["ex.repo"] = section("ex", url);
        repo_files(files);
        // The distro folder is removed again here, because SetUp runs once per test rather than
        // once per case.
        fs::remove_all(root_path("/etc/distro.repos.d"));
        for (const auto& [name, text] : c.distro)
            write(fs::path(root_path("/etc/distro.repos.d")) / name, text);
        if (c.distro_is_file)
            write(root_path("/etc/distro.repos.d"), "not a folder\n");
        // capture returns what the call printed, the part of the layer's log written meanwhile,
        // and the text of any exception. An empty failure means the build returned normally.
        auto o = capture([] { pkgbridge::recreate_dnf_base_query(); });
        ASSERT_EQ(o.failure, "") << o.out;
        EXPECT_EQ(opts().excludepkgs, c.excludepkgs);
        // Filtering on the "ex" repository keeps base-installed and the empty repositories out of
        // the compared names.
        EXPECT_EQ(names(pkgbridge::create_query("available").query().filter_reponame("ex")), c.available);
    }
}

// The only repository is disabled, so the build has nothing to download.
TEST_F(Base, NoEnabledRepositoryGivesTheInstalledPackagesOnly) {
    repo_files({{"off.repo", "[off]\nbaseurl=" + dead_url() + "\nenabled=0\n"}});
    auto o = capture([] { pkgbridge::recreate_dnf_base_query(); });
    ASSERT_EQ(o.failure, "");
    // Stdout must hold exactly these three lines, so no per-repository lines are printed when
    // nothing is enabled.
    EXPECT_EQ(lines(o.out), (std::vector<std::string>{"я килька", "Завершение инициализации DNF базы...",
                                                      "✓ DNF база успешно инициализирована"}));
    // The mirror and parallel-load log lines still appear even though nothing is loaded.
    for (const auto* text : {"INFO Определение самых быстрых URLs для репозиториев...",
                             "INFO Параллельная загрузка метаданных репозиториев...",
                             "INFO DNF база успешно инициализирована с оптимизированными URLs"})
        EXPECT_TRUE(has_line(o.log, text)) << text << "\n" << o.log;
    // The sack must then hold only what the RPM database provides.
    EXPECT_EQ(names(constants::base_dnf->sack().query()),
              std::vector<std::string>{"base-installed-1.0.noarch"});
}

TEST_F(Base, OneRepositoryLoadsOnTheCallingThread) {
    // Two addresses, the first refusing: the mirror step keeps the one that answers.
    std::string url = served("one", {{.name = "one-pkg"}});
    // The indented second line continues the baseurl value, giving the repository two addresses.
    // Port 1 refuses connections, so the "before" list shows both addresses and the "after" list
    // shows only the served one.
    repo_files(
        {{"one.repo", "[one]\nbaseurl=http://127.0.0.1:1/dead/\n  " + url + "\nenabled=1\ngpgcheck=0\n"}});
    auto o = capture([] { pkgbridge::recreate_dnf_base_query(); });
    ASSERT_EQ(o.failure, "") << o.out;
    auto out = lines(o.out);
    auto at = std::find(out.begin(), out.end(), "до оптимизации");
    ASSERT_NE(at, out.end()) << o.out;
    EXPECT_EQ(*(at + 1), "['http://127.0.0.1:1/dead/', '" + url + "']");
    // The search starts at the "before" marker, so the "after" marker found here can only follow
    // it.
    auto after = std::find(at, out.end(), "после оптимизации");
    ASSERT_NE(after, out.end());
    EXPECT_EQ(*(after + 1), "['" + url + "']");
    EXPECT_TRUE(has_line(o.out, "Загрузка репозитория: one"));
    EXPECT_TRUE(has_line(o.out, "✓ one - успешно"));
    // The first "[" in stdout must belong to the printed address list. A single repository is
    // therefore reported without the "[i/n]" counter that the pool path prints.
    EXPECT_EQ(o.out.find("["), o.out.find("['http://127.0.0.1:1/dead/'")) << "no counter in square brackets";
    EXPECT_TRUE(has_line(o.log, "INFO Успешно загружен репозиторий: one"));

    // In the second half, one unreachable repository is reported on stdout and in the log as a
    // warning, yet the build still ends with its success line.
    repo_files({{"dead.repo", section("dead", dead_url())}});
    auto failed = capture([] { pkgbridge::recreate_dnf_base_query(); });
    ASSERT_EQ(failed.failure, "") << failed.out;
    std::string error =
        "Failed to download metadata for repo 'dead': Cannot download repomd.xml: Cannot download "
        "repodata/repomd.xml: All mirrors were tried";
    EXPECT_TRUE(has_line(failed.out, "✗ dead - ошибка: " + error)) << failed.out;
    EXPECT_TRUE(has_line(failed.log, "WARNING Ошибка загрузки репозитория dead: " + error)) << failed.log;
    EXPECT_TRUE(has_line(failed.out, "✓ DNF база успешно инициализирована"));
}

// The web server delays every file below /repos/pool by half a second, so that the pool's
// workers are all waiting at once.
void expect_pool(std::size_t count, int threads) {
    // Each pool case's ids carry the count, for example "pool9-3". This keeps requests("pool9-")
    // from mixing in the requests of the two-repository case.
    std::map<std::string, std::string> files;
    std::set<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
        std::string id = "pool" + std::to_string(count) + "-" + std::to_string(i);
        files[id + ".repo"] = section(id, served(id, {{.name = id + "-pkg"}}));
        ids.insert(id);
    }
    repo_files(files);
    auto o = capture([] { pkgbridge::recreate_dnf_base_query(); });
    ASSERT_EQ(o.failure, "") << o.out;
    EXPECT_TRUE(has_line(o.out, "Загрузка " + std::to_string(count) + " репозиториев..."));
    std::set<std::string> done;
    // Success lines must carry the counters 1, 2, … count in the order printed. Any line with
    // another number is skipped, which leaves done short and fails the comparison.
    std::size_t next = 1;
    for (const auto& line : lines(o.out)) {
        std::string head = "✓ [" + std::to_string(next) + "/" + std::to_string(count) + "] ";
        if (!line.starts_with(head))
            continue;
        // The id is what lies between the counter and " - успешно". Both lengths are taken in
        // bytes, so the Cyrillic suffix is cut correctly.
        std::string id =
            line.substr(head.size(), line.size() - head.size() - std::string(" - успешно").size());
        done.insert(id);
        EXPECT_TRUE(has_line(o.log, "INFO Успешно загружен репозиторий: " + id));
        ++next;
    }
    EXPECT_EQ(done, ids) << o.out;
    // Only the repomd.xml requests are counted: there is one per repository, and each is held back
    // by the server's delay.
    std::vector<nlohmann::json> repomd;
    for (const auto& r : requests("pool" + std::to_string(count) + "-"))
        if (r["path"].get<std::string>().ends_with("/repomd.xml"))
            repomd.push_back(r);
    // With every answer delayed, the pool's workers overlap fully. Nine repositories on four
    // threads therefore give four requests in flight at most, and two repositories give two.
    EXPECT_EQ(most_at_once(repomd), threads);
    EXPECT_EQ(constants::base_dnf->sack().query().available().size(), count);
}

TEST_F(Base, TwoRepositoriesLoadOnAPoolOfTwo) {
    expect_pool(2, 2);
}
TEST_F(Base, NineRepositoriesLoadOnAPoolOfFour) {
    expect_pool(9, 4);
}

// The unreachable "dead" section sits between two served ones in a single file.
TEST_F(Base, AFailingRepositoryAmongSeveralIsReportedAndSkipped) {
    repo_files(
        {{"a.repo", section("good1", served("good1", {{.name = "good1-pkg"}})) + section("dead", dead_url()) +
                        section("good2", served("good2", {{.name = "good2-pkg"}}))}});
    auto o = capture([] { pkgbridge::recreate_dnf_base_query(); });
    ASSERT_EQ(o.failure, "") << o.out;
    std::string error =
        "Failed to download metadata for repo 'dead': Cannot download repomd.xml: Cannot download "
        "repodata/repomd.xml: All mirrors were tried";
    // The counter may be 1, 2 or 3 because the failure's place in completion order is not fixed.
    // Only the line's prefix and its trailing error text are checked.
    bool reported = false;
    for (const auto& line : lines(o.out))
        reported |=
            std::regex_match(line, std::regex(R"(✗ \[[123]/3\] dead - ошибка: )" + std::string(".*"))) &&
            line.ends_with(error);
    EXPECT_TRUE(reported) << o.out;
    EXPECT_TRUE(has_line(o.log, "WARNING Не удалось загрузить репозиторий dead: " + error)) << o.log;
    // Both served repositories are loaded despite the failure between them.
    EXPECT_EQ(names(constants::base_dnf->sack().query().available()),
              (std::vector<std::string>{"good1-pkg-1.0.noarch", "good2-pkg-1.0.noarch"}));
}

TEST_F(Base, APartnerRepositoryWithCredentials) {
    // base_http.json lets only "demo" with "pw@x" read below /repos/partner/.
    std::string url = served("partner", {{.name = "partner-pkg"}});
    // The "@" in the password is written as %40 so that it does not end the user part of the
    // address.
    std::string with_user = "http://demo:pw%40x@" + url.substr(std::string("http://").size());
    std::string masked = "http://***@" + url.substr(std::string("http://").size());
    // A second partner before it, whose id sorts after it: the repositories keep the given order.
    std::string other = served("zpartner", {{.name = "zpartner-pkg"}});
    // zpartner_ is listed first but sorts after partner_.
    cmdpresets::TextMap partners = {{"zpartner_", other}, {"partner_", with_user}};

    opts().repofrompath = {{"earlier_", "http://earlier.example/"}};
    // With false, the partners are not used: the seeded repofrompath stays as it was, and neither
    // it nor the partner list adds a repository to the base.
    auto without = capture([&] { pkgbridge::recreate_dnf_base_query(false, partners); });
    ASSERT_EQ(without.failure, "");
    EXPECT_EQ(opts().repofrompath, (cmdpresets::TextMap{{"earlier_", "http://earlier.example/"}}));
    EXPECT_FALSE(constants::base_dnf->repos.get("partner_"));
    EXPECT_FALSE(constants::base_dnf->repos.get("earlier_"));

    // With true, repofrompath is replaced as a whole by the partner list, which drops earlier_.
    auto o = capture([&] { pkgbridge::recreate_dnf_base_query(true, partners); });
    ASSERT_EQ(o.failure, "") << o.out;
    EXPECT_EQ(opts().repofrompath, partners);
    // The log must name zpartner_ before partner_, so the list's order is kept rather than sorted.
    EXPECT_LT(o.log.find("'zpartner_'"), o.log.find("'partner_'")) << o.log;
    EXPECT_TRUE(has_line(o.out, "len baseurl <= 1"));
    // The address is printed with the whole user part replaced by "***".
    EXPECT_TRUE(has_line(o.out, "['" + masked + "']")) << o.out;
    EXPECT_TRUE(has_line(o.out, "Загрузка 2 репозиториев...")) << o.out;
    EXPECT_NE(o.out.find("] partner_ - успешно\n"), std::string::npos) << o.out;
    // The password in either form; a bare "pw" can occur in libdnf's random temporary names.
    for (const auto& text : {o.out, o.log})
        for (const char* secret : {"pw%40x", "pw@x", "demo:"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
    // Every request below partner/ arrived as "demo" and was answered with 200, so the credentials
    // reached the server even though they were masked in the output.
    auto seen = requests("partner/");
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) {
        EXPECT_EQ(r["user"], "demo");
        EXPECT_EQ(r["status"], 200);
    }
    EXPECT_FALSE(pkgbridge::create_query("available", "partner-pkg").empty());
}

// With yum.repos.d missing, the build raises an error that names the folder with a trailing slash.
TEST_F(Base, WithoutTheRepositoryFolderTheBuildFailsAfterTheBaseWasReplaced) {
    repo_files({});
    // The old base is kept to show that the failing build had already installed a new one.
    auto previous = constants::base_dnf;
    fs::remove_all(root_path("/etc/yum.repos.d"));
    auto o = capture([] { pkgbridge::recreate_dnf_base_query(); });
    std::string error = "[Errno 2] No such file or directory: '" + root_path("/etc/yum.repos.d/") + "'";
    EXPECT_EQ(o.failure, error);
    EXPECT_TRUE(has_line(o.out, "Ошибка инициализации DNF базы")) << o.out;
    EXPECT_TRUE(has_line(o.out, "DEBUG: " + error)) << o.out;
    EXPECT_TRUE(has_line(o.log, "ERROR Ошибка в recreate_dnf_base_query: " + error)) << o.log;
    // A new base without a sack is left in place, so every later query fails until a build
    // succeeds.
    ASSERT_TRUE(constants::base_dnf);
    EXPECT_NE(constants::base_dnf, previous);
    EXPECT_FALSE(constants::base_dnf->has_sack());
    // Every later query fails until a build succeeds.
    auto q = capture([] { pkgbridge::create_query("installed"); });
    EXPECT_NE(q.failure, "");
    // Restores the folder this case removed.
    fs::create_directories(root_path("/etc/yum.repos.d"));
}

// After unload_dnf, the next build starts from scratch.
TEST_F(Base, UnloadMakesTheNextBuildStartAfresh) {
    auto o = capture([] { pkgbridge::unload_dnf(); });
    EXPECT_EQ(o.failure, "");
    // The call is logged with empty args and kwargs.
    EXPECT_NE(o.log.find("INFO Вызвана функция unload_dnf\nargs:()\nkwargs:{}\n"), std::string::npos)
        << o.log;
    std::string url = served("after-unload", {{.name = "after-pkg"}});
    repo_files({{"after.repo", section("after", url)}});
    auto built = capture([] { pkgbridge::recreate_dnf_base_query(); });
    ASSERT_EQ(built.failure, "");
    // The next build sends librepo's records to the layer's log again.
    EXPECT_NE(built.log.find("DEBUG librepo: "), std::string::npos) << "the library records are routed again";
    EXPECT_FALSE(pkgbridge::create_query("available", "after-pkg").empty());
}

} // namespace
