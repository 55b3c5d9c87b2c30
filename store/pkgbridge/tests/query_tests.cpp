// create_query inside a test bed, on a base built from the root's RPM database and one served
// repository: installed app-a 1.0 and oldpkg, available app-a 1.5 and 2.0, newpkg and the source
// package srcpkg that both obsolete oldpkg, and prov-only, which provides virtual-cap.
#include "layer_fixture.h"

#include "cmdpresets/cmdpresets.h"
#include "nerox/errors.h"

using namespace layer_fixture;

namespace {

class Query : public ::testing::Test {
protected:
    // Installs app-a and oldpkg in the root's RPM database, serves repository "q", then builds the
    // base. If the build fails, the suite stops here.
    static void SetUpTestSuite() {
        load_layer();
        installed({{.name = "app-a"}, {.name = "oldpkg"}});
        repo_files(
            {{"q.repo", section("q", served("q", {{.name = "app-a", .version = "2.0"},
                                                  {.name = "app-a", .version = "1.5"},
                                                  {.name = "newpkg", .obsoletes = {"oldpkg"}},
                                                  {.name = "srcpkg", .arch = "src", .obsoletes = {"oldpkg"}},
                                                  {.name = "prov-only", .provides = {"virtual-cap"}}}))}});
        auto o = capture([] { pkgbridge::recreate_dnf_base_query(); });
        ASSERT_EQ(o.failure, "") << o.out;
    }
};

// Turns each part of create_query's answer into its "name-version.arch" strings. "updates" gives
// two parts, upgrades then obsoletes; every other kind gives one.
std::vector<std::vector<std::string>> answer(const std::string& type, const std::optional<std::string>& key) {
    auto a = pkgbridge::create_query(type, key);
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < a.size(); ++i)
        out.push_back(names(a[i]));
    return out;
}

using Names = std::vector<std::vector<std::string>>;

TEST_F(Query, TheFourKinds) {
    struct Case {
        std::string type;
        std::optional<std::string> key;
        Names expected;
    };
    // The answer expected for any unrecognised kind: installed and available packages together,
    // every version included.
    const Names general = {{"app-a-1.0.noarch", "app-a-1.5.noarch", "app-a-2.0.noarch", "newpkg-1.0.noarch",
                            "oldpkg-1.0.noarch", "prov-only-1.0.noarch", "srcpkg-1.0.src"}};
    // "available" keeps only the newest version of each name, so app-a 1.5 is left out. An empty
    // key acts like no key. Keys match package names without regard to case.
    const Case cases[] = {
        {"available",
         std::nullopt,
         {{"app-a-2.0.noarch", "newpkg-1.0.noarch", "prov-only-1.0.noarch", "srcpkg-1.0.src"}}},
        {"available",
         "",
         {{"app-a-2.0.noarch", "newpkg-1.0.noarch", "prov-only-1.0.noarch", "srcpkg-1.0.src"}}},
        {"installed", std::nullopt, {{"app-a-1.0.noarch", "oldpkg-1.0.noarch"}}},
        {"available", "APP-A", {{"app-a-2.0.noarch"}}},
        {"installed", "App-A", {{"app-a-1.0.noarch"}}},
        // A provide alone is no match.
        {"available", "virtual-cap", {{}}},
        {"available", "nothing-like-it", {{}}},
        {"installed", "nothing-like-it", {{}}},
        {"updates", "nothing-like-it", {{}, {}}},
        // The obsoleting source package is not among the obsoletes.
        {"updates", std::nullopt, {{"app-a-2.0.noarch"}, {"newpkg-1.0.noarch"}}},
        {"updates", "oldpkg", {{}, {"newpkg-1.0.noarch"}}},
        {"updates", "app-a", {{"app-a-2.0.noarch"}, {}}},
        // Any other kind, also one that differs only in case, is the general query.
        {"Available", std::nullopt, general},
        {"list", std::nullopt, general},
        {"list", "app-a", {{"app-a-1.0.noarch", "app-a-1.5.noarch", "app-a-2.0.noarch"}}},
    };
    // The kind and key are streamed with each failure, so a failing row can be identified.
    for (const auto& c : cases)
        EXPECT_EQ(answer(c.type, c.key), c.expected) << c.type << " " << c.key.value_or("<none>");
}

// Each create_query call stores its key in cmdpresets::opts_changelogs.key. A missing or empty key
// clears it rather than leaving the earlier one.
TEST_F(Query, ThePresetKeepsTheLastKey) {
    pkgbridge::create_query("available", "APP-A");
    EXPECT_EQ(cmdpresets::opts_changelogs.key, std::vector<std::string>{"APP-A"});
    pkgbridge::create_query("available");
    EXPECT_TRUE(cmdpresets::opts_changelogs.key.empty());
    pkgbridge::create_query("available", "");
    EXPECT_TRUE(cmdpresets::opts_changelogs.key.empty());
}

TEST_F(Query, CallsAreLoggedWithTheirArguments) {
    auto o = capture([] {
        pkgbridge::create_query("available", "app-a");
        pkgbridge::create_query("installed");
    });
    EXPECT_NE(o.log.find("INFO Вызвана функция create_query\nargs:('available', 'app-a')\nkwargs:{}\n\n"),
              std::string::npos)
        << o.log;
    EXPECT_NE(o.log.find("INFO Вызвана функция create_query\nargs:('installed',)\nkwargs:{}\n\n"),
              std::string::npos)
        << o.log;
    // An "updates" answer has two parts, so asking it for a single query throws nerox::Error.
    EXPECT_THROW(pkgbridge::create_query("updates").query(), nerox::Error);
}

TEST_F(Query, WithoutABaseOneIsBuiltFirst) {
    // With the base dropped, create_query first logs the ERROR and then builds a base itself. The
    // build's success line goes to stdout.
    constants::base_dnf.reset();
    std::vector<std::vector<std::string>> got;
    auto o = capture([&] { got = answer("installed", std::nullopt); });
    ASSERT_EQ(o.failure, "") << o.out;
    EXPECT_EQ(got, (Names{{"app-a-1.0.noarch", "oldpkg-1.0.noarch"}}));
    auto error = o.log.find("ERROR common.base_dnf is None, необходимо вызвать recreate_dnf_base_query()\n");
    auto build = o.log.find("INFO Вызвана функция recreate_dnf_base_query\nargs:()\nkwargs:{}\n");
    ASSERT_NE(error, std::string::npos) << o.log;
    EXPECT_LT(error, build);
    EXPECT_TRUE(has_line(o.out, "✓ DNF база успешно инициализирована"));
    // The base it built stays: the next call builds nothing.
    auto again = capture([] { pkgbridge::create_query("installed"); });
    EXPECT_EQ(again.log.find("recreate_dnf_base_query"), std::string::npos);
}

TEST_F(Query, QueriesStayUsableAfterTheBaseIsReplaced) {
    auto upgrades = pkgbridge::create_query("updates");
    auto available = pkgbridge::create_query("available", "app-a");
    // The base is rebuilt after both queries exist; their answers must not change.
    auto o = capture([] { pkgbridge::recreate_dnf_base_query(); });
    ASSERT_EQ(o.failure, "");
    EXPECT_EQ(names(upgrades[0]), std::vector<std::string>{"app-a-2.0.noarch"});
    EXPECT_EQ(names(available.query()), std::vector<std::string>{"app-a-2.0.noarch"});
}

} // namespace
