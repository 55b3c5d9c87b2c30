// The shared log folder and its two files, each case in a test bed of its own.
#include "testbed_client.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string relative;
    mode_t mode; // permission bits with the sticky bit
    std::string content;
};

// lstat reports a link itself rather than its target. The 07777 mask keeps the permission bits
// along with the setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

fs::path shared(const testbed::Run& r) {
    return r.dir / "root/var/tmp/nerox-dnf";
}

// Under set -e, a failing preparation step stops the script before the probe runs. D is the shared
// log folder inside the bed's root. The umask of 077 would strip group and other bits from any
// mode that was not set explicitly.
testbed::Run setup(const std::string& name, const std::string& prepare) {
    // A strict file-creation mask shows that the modes of new entries are set explicitly.
    return testbed::run_script(name, {},
                               "set -e; umask 077; D=\"$NEROX_STORE_ROOT/var/tmp/nerox-dnf\"; " + prepare +
                                   "; exec " + LOG_FILES_PROBE);
}

// With nothing prepared, the folder must come out 01777 and both files 0666 despite the umask.
// Each probe record must also land in its own file.
TEST(LogFiles, NewFolderAndFilesGetTheirModes) {
    auto r = setup("new", "true");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(mode_of(shared(r)), 01777u);
    for (const char* file : {"nerox-store.log", "nerox-store-dnf.log"})
        EXPECT_EQ(mode_of(shared(r) / file), 0666u) << file;
    EXPECT_NE(testbed::read_file(shared(r) / "nerox-store-dnf.log").find(" INFO probe record dnf\n"),
              std::string::npos);
    EXPECT_NE(testbed::read_file(shared(r) / "nerox-store.log").find(" INFO probe record store\n"),
              std::string::npos);
    fs::remove_all(r.dir);
}

// Existing entries keep their modes, and the new records are appended after the old contents.
TEST(LogFiles, ExistingEntriesKeepModesAndContents) {
    auto r = setup("existing",
                   "mkdir -m 0750 \"$D\"; printf 'old store\\n' >\"$D/nerox-store.log\"; "
                   "chmod 0640 \"$D/nerox-store.log\"; printf 'old dnf\\n' >\"$D/nerox-store-dnf.log\"; "
                   "chmod 0604 \"$D/nerox-store-dnf.log\"");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(mode_of(shared(r)), 0750u);
    EXPECT_EQ(mode_of(shared(r) / "nerox-store.log"), 0640u);
    EXPECT_EQ(mode_of(shared(r) / "nerox-store-dnf.log"), 0604u);
    const auto store = testbed::read_file(shared(r) / "nerox-store.log");
    EXPECT_TRUE(store.starts_with("old store\n")) << store;
    EXPECT_NE(store.find("probe record store"), std::string::npos);
    EXPECT_TRUE(testbed::read_file(shared(r) / "nerox-store-dnf.log").starts_with("old dnf\n"));
    fs::remove_all(r.dir);
}

// Each planted entry must make the probe's setup fail with exit status 1 and leave what it points
// to unchanged.
TEST(LogFiles, PlantedEntriesAreRefusedAndTheirTargetsUntouched) {
    struct Case {
        std::string name, prepare, message;
    };
    const Case cases[] = {
        // A link to a file of the victim's, and a dangling link that would create one.
        {"link",
         "mkdir -m 1777 \"$D\"; printf 'victim\\n' >\"$NEROX_STORE_ROOT/victim\"; chmod 0600 "
         "\"$NEROX_STORE_ROOT/victim\"; "
         "ln -s \"$NEROX_STORE_ROOT/victim\" \"$D/nerox-store.log\"",
         "setup failed: OSError: [Errno 40] Too many levels of symbolic links: '"},
        {"dangling", "mkdir -m 1777 \"$D\"; ln -s \"$NEROX_STORE_ROOT/created\" \"$D/nerox-store-dnf.log\"",
         "setup failed: OSError: [Errno 40] Too many levels of symbolic links: '"},
        {"fifo", "mkdir -m 1777 \"$D\"; mkfifo \"$D/nerox-store.log\"", "not a regular file: '"},
        {"file-as-folder", "touch \"$D\"", "setup failed: NotADirectoryError: [Errno 20] Not a directory: '"},
    };
    for (const auto& c : cases) {
        const auto begin = std::chrono::steady_clock::now();
        auto r = setup(c.name, c.prepare);
        // The 30-second bound catches a setup that blocks, as opening a FIFO can while it has no
        // partner on the other end.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30)) << c.name;
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
        // For the fifo case the expected text omits the "setup failed: " prefix, so only the
        // remainder of the message is matched.
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << ": " << r.out;
        // The link's target must keep both its contents and its mode 0600.
        if (c.name == "link") {
            EXPECT_EQ(testbed::read_file(r.dir / "root/victim"), "victim\n");
            EXPECT_EQ(mode_of(r.dir / "root/victim"), 0600u);
        }
        // The dangling link must not have caused its target to be created.
        if (c.name == "dangling")
            EXPECT_FALSE(fs::exists(r.dir / "root/created"));
        fs::remove_all(r.dir);
    }
}

} // namespace
