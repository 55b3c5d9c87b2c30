/*
 * Checks that load gives each set its command and defaults, and that writes stay in the written
 * set and survive a later load.
 */
#include "cmdpresets/cmdpresets.h"

#include <gtest/gtest.h>

namespace {

TEST(OptionSets, FirstValuesAndWritesStayInTheirOwnField) {
    cmdpresets::load();
    auto& q = cmdpresets::opts_changelogs;
    EXPECT_EQ(q.command, "repoquery");
    EXPECT_EQ(q.releasever, "8.0");
    EXPECT_TRUE(q.key.empty() && q.excludepkgs.empty() && q.repofrompath.empty());
    EXPECT_EQ(q.queryformat, "%{name}-%{epoch}:%{version}-%{release}.%{arch}");
    EXPECT_TRUE(q.querychangelogs && q.queryfilelist);
    EXPECT_FALSE(q.list.has_value() || q.latest_limit.has_value() || q.installroot.has_value());

    // Held as CommandOptions pointers so the shared fields of the other three sets are checked in
    // one loop.
    const std::pair<const cmdpresets::CommandOptions*, const char*> sets[] = {
        {&cmdpresets::opts_install, "install"},
        {&cmdpresets::opts_remove, "remove"},
        {&cmdpresets::opts_update, "update"}};
    for (auto [set, command] : sets) {
        EXPECT_EQ(set->command, command);
        EXPECT_EQ(set->releasever, "8.0");
    }

    q.excludepkgs.push_back("foo*");
    q.repofrompath["partner"] = "http://example.invalid/repo/";
    q.key = {"editor"};
    cmdpresets::load(); // a later load keeps what was written
    EXPECT_EQ(cmdpresets::opts_changelogs.excludepkgs, cmdpresets::List{"foo*"});
    EXPECT_EQ(cmdpresets::opts_changelogs.key, cmdpresets::List{"editor"});
    // Writing three lists of the query set left its other lists empty.
    EXPECT_TRUE(q.repo.empty() && q.advisory.empty() && q.arches.empty());
    // The lists of the other sets are separate objects, untouched by the writes to the query set.
    for (auto [set, command] : sets)
        EXPECT_TRUE(set->excludepkgs.empty() && set->repofrompath.empty());
    EXPECT_FALSE(cmdpresets::opts_remove.duplicated);
}

} // namespace
