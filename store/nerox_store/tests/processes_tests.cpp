// The store's process operations against real processes inside one test bed. Each test matches
// a text unique to itself, so that no process outside the test is touched.

#include "bed_support.h"
#include "processes.h"

#include <gtest/gtest.h>

#include <fstream>

#include <csignal>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A copy of sleep at DIR/NAME, so that its command line holds that path.
fs::path sleeper_at(const fs::path& dir, const std::string& name) {
    // The path is only ever created here, and copy_file throws when the file already exists, so
    // each name can be used once per scratch folder.
    const fs::path path = dir / name;
    fs::create_directories(path.parent_path());
    fs::copy_file("/bin/sleep", path);
    // Mode 0755, so that the process started as user 65534 can execute the copy.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    // Every folder from the copy's own folder up to and including `dir` gets 0755; the loop stops
    // at dir's parent. For "a/store/__init__" it sets dir/a/store, then dir/a, then dir.
    for (fs::path p = path.parent_path(); p != dir.parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    return path;
}

// True only when the process ended within 5 s and SIGKILL ended it; a normal exit or any other
// signal counts as false.
bool ends_by_sigkill(bed::Child& child) {
    return child.wait(5s) && child.killed_by(SIGKILL);
}

TEST(KillProcessesMatching, EndsEveryMatchingProcessOfTheUserWithOneCallAndNoOtherProcess) {
    const fs::path dir = bed::scratch("two-screens");
    // The full path of the copy, so only processes started from this copy match; the unrelated
    // "sleep 600" does not hold it.
    const std::string text = dir.string() + "/banner/__init__";
    const fs::path screen = sleeper_at(dir, "banner/__init__");
    auto first = bed::spawn({screen, "600"});
    auto second = bed::spawn({screen, "600"});
    auto unrelated = bed::spawn({"sleep", "600"});
    // Until both command lines show the path, the kill might not see the children as matches.
    ASSERT_TRUE(bed::wait_until(
        [&] {
            return bed::command_line_holds(first->pid(), text) &&
                   bed::command_line_holds(second->pid(), text);
        },
        5s));

    // A single call must end both matching processes.
    nerox_store::kill_processes_matching(text);
    EXPECT_TRUE(ends_by_sigkill(*first));
    EXPECT_TRUE(ends_by_sigkill(*second));
    // A wait that times out means the unrelated sleep still runs.
    EXPECT_FALSE(unrelated->wait(300ms));

    // Nothing left to match: the call does nothing and says nothing.
    testing::internal::CaptureStdout();
    // Both streams are captured so that any message from the two calls below shows up as a
    // mismatch.
    testing::internal::CaptureStderr();
    nerox_store::kill_processes_matching(text);
    // With no loading screen running, stopping it must also be silent.
    nerox_store::stop_loading_screen();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(unrelated->running());
}

TEST(KillProcessesMatching, AProcessOfAnotherUserIsNotSignalled) {
    if (geteuid() != 0)
        GTEST_SKIP() << "starting a process as another user needs root";
    const fs::path dir = bed::scratch("other-user");
    const std::string text = dir.string() + "/banner/__init__";
    const fs::path screen = sleeper_at(dir, "banner/__init__");
    // setpriv sets real and effective user and group to 65534 before running the copy.
    auto theirs = bed::spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", screen, "600"});
    auto ours = bed::spawn({screen, "600"});
    // setpriv holds the text in its own command line before it has changed its user: wait for
    // the other user's program itself.
    auto runs_as_other_user = [&] {
        // The Uid line holds the real, effective, saved and file-system ids separated by tabs.
        // "\t65534\t" matches any of the first three fields, and the check stops at the first Uid
        // line.
        std::ifstream status("/proc/" + std::to_string(theirs->pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("Uid:"))
                return line.find("\t65534\t") != std::string::npos;
        // Also false when the status file cannot be read, for example because the process is gone.
        return false;
    };
    ASSERT_TRUE(bed::wait_until(
        [&] {
            return runs_as_other_user() && bed::command_line_holds(theirs->pid(), text) &&
                   bed::command_line_holds(ours->pid(), text);
        },
        5s))
        << theirs->err();

    nerox_store::kill_processes_matching(text);
    EXPECT_TRUE(ends_by_sigkill(*ours));
    // Still running after 1 s shows that the other user's process was not signalled.
    EXPECT_FALSE(theirs->wait(1s)) << "the other user's process was ended";
}

TEST(KillProcessesMatching, TheCallingProcessIsSignalledLastAfterEveryOtherMatch) {
    const fs::path dir = bed::scratch("self-last");
    // The scratch folder with a trailing slash, so the probe and both sleepers under it all match.
    const std::string text = dir.string() + "/";
    const fs::path store = dir / "store/__init__";
    fs::create_directories(store.parent_path());
    // The probe runs through a path inside the scratch folder, so its own command line holds the
    // text.
    fs::create_symlink(KILL_PROBE, store);
    std::vector<std::unique_ptr<bed::Child>> others;
    for (const char* name : {"a/store/__init__", "b/store/__init__"})
        others.push_back(bed::spawn({sleeper_at(dir, name), "600"}));
    for (const auto& other : others)
        ASSERT_TRUE(bed::wait_until([&] { return bed::command_line_holds(other->pid(), text); }, 5s));

    // The probe's arguments hold the text too, so it matches itself and must end itself.
    auto probe = bed::spawn({store, text});
    EXPECT_TRUE(ends_by_sigkill(*probe)) << probe->status();
    // "after" is missing because the probe's own kill lands inside the call. The others ending by
    // SIGKILL as well shows they were signalled before that.
    EXPECT_EQ(probe->out(), "before\n");
    for (const auto& other : others)
        EXPECT_TRUE(ends_by_sigkill(*other));
}

} // namespace
