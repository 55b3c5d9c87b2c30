// The installed and update lists inside a test bed: RPM databases of 0, 1,000 and 1,001
// generated packages ("gen-0000" ...), the chunk workers as real BgWorker objects whose
// completions run on this thread's main loop.
#include "layer_fixture.h"

#include "pkgbridge/lists.h"
#include "pkgbridge/lists_worker.h"

#include <chrono>
#include <glib.h>
#include <thread>

using namespace layer_fixture;
using pkgbridge::CatalogueMap;
using pkgbridge::CatalogueRecord;

namespace {

// A catalogue record holding NAME and, unless the package is null, PACKAGE. Passing nullptr builds
// the record without PACKAGE used by AnApplicationWithoutPackageEndsItsWorker.
CatalogueRecord app(const std::string& id, const nlohmann::ordered_json& package) {
    nlohmann::ordered_json record = {{"NAME", id}};
    if (!package.is_null())
        record["PACKAGE"] = package;
    return std::make_shared<nlohmann::ordered_json>(std::move(record));
}

// Maps each id to its record. The same shared records later appear in installed_list, which
// ChunksOf500AndTheCommaRules compares by pointer.
std::shared_ptr<const CatalogueMap>
catalogue(const std::vector<std::pair<std::string, nlohmann::ordered_json>>& apps) {
    auto map = std::make_shared<CatalogueMap>();
    for (const auto& [id, package] : apps)
        (*map)[id] = app(id, package);
    return map;
}

// Runs the main loop until installed_list holds `count` records, then a little longer so that
// a worker that would append more has had the time to; at most 60 seconds.
void settle(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Each pass dispatches at most one pending main-loop event without blocking. Only when nothing
    // was pending does the right side of || run and sleep 5 ms, which keeps the wait from
    // spinning.
    while (pkgbridge::installed_list.size() < count && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, FALSE) ||
            (std::this_thread::sleep_for(std::chrono::milliseconds(5)), true);
    // The 300 ms tail lets a worker that would wrongly append an extra record do so before the
    // counts are taken.
    auto tail = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < tail)
        g_main_context_iteration(nullptr, FALSE) ||
            (std::this_thread::sleep_for(std::chrono::milliseconds(5)), true);
}

// Counts records per NAME, so a duplicate shows up as 2 rather than being merged.
std::map<std::string, int> counted() {
    std::map<std::string, int> out;
    for (const auto& record : pkgbridge::installed_list.snapshot())
        ++out[(*record)["NAME"].get<std::string>()];
    return out;
}

// The chunk workers are switched to BgWorker objects once per suite. With no repository files, the
// base built in with_installed holds only the RPM database.
class Lists : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        load_layer();
        pkgbridge::use_bgworker();
        repo_files({});
    }
    // A count of 0 installs an empty package set instead of a generated database. The base is then
    // rebuilt so the layer sees the new database.
    void with_installed(std::size_t count) {
        fs::remove_all(root_path("/var/lib/rpm"));
        if (count)
            dnf_fixture::use_rpmdb(nerox::paths::root(), dnf_fixture::generated_rpmdb(count));
        else
            dnf_fixture::install(nerox::paths::root(), {});
        auto o = capture([] { pkgbridge::recreate_dnf_base_query(); });
        ASSERT_EQ(o.failure, "") << o.out;
    }
};

TEST_F(Lists, NoInstalledPackageStartsNoWorker) {
    with_installed(0);
    // The leftover record must be gone afterwards. A call that starts no worker therefore still
    // empties the list.
    pkgbridge::installed_list.append(app("left-over", "x"));
    pkgbridge::create_installed_list(catalogue({{"a", "gen-0001"}}));
    EXPECT_TRUE(pkgbridge::chunks.empty());
    settle(0);
    EXPECT_EQ(pkgbridge::installed_list.size(), 0u);
}

// Worked case with 1000 installed packages. Expected matches are plain, the first entry, and an
// entry after a comma with no blank. Not expected: a blank before the name, a different case, a
// version suffix, or an empty value.
TEST_F(Lists, ChunksOf500AndTheCommaRules) {
    const std::vector<std::pair<std::string, nlohmann::ordered_json>> apps = {
        {"plain", "gen-0001"},
        {"second-after-comma", "other,gen-0999"},
        {"second-after-comma-and-blank", "other, gen-0002"},
        {"empty", ""},
        {"other-case", "GEN-0003"},
        {"with-version", "gen-0004-1.0"},
        {"two-chunks", "gen-0010,gen-0700"},
        {"first-of-two", "gen-0011,gen-0012"},
    };
    struct Case {
        std::size_t installed;
        std::vector<std::size_t> chunk_sizes;
        std::map<std::string, int> found;
    };
    // two-chunks counts twice because gen-0010 and gen-0700 sit in different chunks. first-of-two
    // counts once although both of its packages are installed in the same chunk. The counts total
    // 5, the number passed to settle.
    const Case cases[] = {
        {1000, {500, 500}, {{"plain", 1}, {"second-after-comma", 1}, {"two-chunks", 2}, {"first-of-two", 1}}},
        {1001,
         {500, 500, 1},
         {{"plain", 1}, {"second-after-comma", 1}, {"two-chunks", 2}, {"first-of-two", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed);
        with_installed(c.installed);
        auto map = catalogue(apps);
        pkgbridge::create_installed_list(map);
        std::vector<std::size_t> sizes;
        for (const auto& chunk : pkgbridge::chunks)
            sizes.push_back(chunk.size());
        EXPECT_EQ(sizes, c.chunk_sizes);
        settle(5);
        EXPECT_EQ(counted(), c.found);
        // The records are the catalogue's own, not copies.
        for (const auto& record : pkgbridge::installed_list.snapshot())
            EXPECT_EQ(record, map->at((*record)["NAME"].get<std::string>()));
    }
    // The last chunk's single package is matched too.
    pkgbridge::create_installed_list(catalogue({{"last", "gen-1000"}}));
    settle(1);
    EXPECT_EQ(counted(), (std::map<std::string, int>{{"last", 1}}));
}

TEST_F(Lists, AnApplicationWithoutPackageEndsItsWorker) {
    with_installed(1000);
    // Besides "before", the expected counts contain neither the broken record nor "after".
    pkgbridge::create_installed_list(
        catalogue({{"before", "gen-0001"}, {"broken", nullptr}, {"after", "gen-0002"}}));
    settle(1);
    EXPECT_EQ(counted(), (std::map<std::string, int>{{"before", 1}}));
}

TEST_F(Lists, UpdatesStandInTheOrderOfTheirQueries) {
    fs::remove_all(root_path("/var/lib/rpm"));
    // Updates are computed against 1000 generated installed packages.
    dnf_fixture::use_rpmdb(nerox::paths::root(), dnf_fixture::generated_rpmdb(1000));
    // gen-0002 2.0 is an upgrade and also obsoletes the installed gen-0003: it stands twice.
    repo_files({{"u.repo",
                 section("u", served("u", {{.name = "gen-0002", .version = "2.0", .obsoletes = {"gen-0003"}},
                                           {.name = "gen-0005", .version = "1.1"},
                                           {.name = "gen-new", .obsoletes = {"gen-0006"}}}))}});
    auto o = capture([] { pkgbridge::recreate_dnf_base_query(); });
    ASSERT_EQ(o.failure, "") << o.out;
    // updates_list is replaced by an empty list first, so the four entries counted below come from
    // this call only.
    pkgbridge::updates_list = std::make_shared<pkgbridge::PackageList>();
    pkgbridge::create_updates_list();
    std::vector<std::string> got;
    for (const auto& p : *pkgbridge::updates_list)
        got.push_back(p.name() + "-" + p.version());
    ASSERT_EQ(got.size(), 4u);
    // The first two entries are the upgrades and the last two the obsoleting packages. Each half
    // is sorted because the order within one query is not relied on.
    std::vector<std::string> upgrades(got.begin(), got.begin() + 2), obsoletes(got.begin() + 2, got.end());
    std::sort(upgrades.begin(), upgrades.end());
    std::sort(obsoletes.begin(), obsoletes.end());
    EXPECT_EQ(upgrades, (std::vector<std::string>{"gen-0002-2.0", "gen-0005-1.1"}));
    EXPECT_EQ(obsoletes, (std::vector<std::string>{"gen-0002-2.0", "gen-new-1.0"}));
    // Replaced on every call by a new list; a holder of the earlier one keeps its contents.
    const auto earlier = pkgbridge::updates_list;
    pkgbridge::create_updates_list();
    EXPECT_NE(pkgbridge::updates_list, earlier);
    EXPECT_EQ(pkgbridge::updates_list->size(), 4u);
    EXPECT_EQ(earlier->size(), 4u);
}

} // namespace
