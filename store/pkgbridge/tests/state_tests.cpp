// The package layer's load, its user cache folder and its package checks, each case in a test
// bed of its own. The root gets a setfacl stand-in that journals its arguments, prints on both
// outputs and fails: the load must neither depend on its outcome nor show its output.
#include "testbed_client.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The test bed may have linked the machine's own program there: the link is replaced, never
// written through.
const std::string SETFACL_STANDIN = R"(mkdir -p "$R/usr/bin"
rm -f "$R/usr/bin/setfacl"
cat >"$R/usr/bin/setfacl" <<'SH'
#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done >>"$TESTBED_DIR/setfacl.args"
echo "setfacl stand-in output"
echo "setfacl stand-in error" >&2
exit 3
SH
chmod 0755 "$R/usr/bin/setfacl"
)";

// Runs one probe in its own test bed through a shell script. set -e stops at the first failing
// preparation step, R is the store root and D is the parent of the user cache folders. Then the
// setfacl script is installed, the case's preparation runs, and exec hands the process to the
// probe, so the run's status is the probe's own.
testbed::Run probe(const std::string& name, const std::vector<std::string>& options,
                   const std::string& prepare, const std::string& args) {
    // The arguments are pasted into the script unquoted, so shell quoting in them counts: the ''
    // in the RPM case reaches the probe as one empty argument.
    return testbed::run_script(name, options,
                               "set -e; R=\"$NEROX_STORE_ROOT\"; D=\"$R/var/tmp/nerox-dnf\"; " +
                                   SETFACL_STANDIN + prepare + "\nexec " + STATE_PROBE + " " + args);
}

// Splits the journal the setfacl script appends to into a list in call order, one argument per
// line as its printf writes them.
std::vector<std::string> setfacl_args(const testbed::Run& r) {
    std::vector<std::string> out;
    std::string text = testbed::read_file(r.dir / "setfacl.args");
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

std::string root_of(const testbed::Run& r) {
    return (r.dir / "root").string();
}

// Uses lstat, so a symbolic link's own mode is read, not its target's, and keeps only the
// permission, setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(CacheFolder, MadeForTheUserWithItsAccessEntry) {
    struct Case {
        std::string user_setup;
        std::string who, folder, acl;
    };
    const Case cases[] = {
        {"export USER=alice", "alice", "alice-cache", "default:user:alice:rw"},
        {"unset USER", "<none>", "None-cache", "default:user:None:rw"},
    };
    for (const auto& c : cases) {
        // The new folder's mode follows the file-creation mask.
        auto r = probe("cache-new", {}, c.user_setup + "; umask 027", "load");
        ASSERT_EQ(r.status, 0) << c.who << "\n" << r.out << r.err;
        const std::string folder = root_of(r) + "/var/tmp/nerox-dnf/" + c.folder;
        EXPECT_TRUE(contains(r.out, "who=" + c.who + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "base_cache=" + folder + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "setfacl=started\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "use_refresh=0 installed=0 updates=0")) << r.out;
        // The setfacl script prints on standard output, yet none of that may reach the probe's
        // output; the load still succeeds although the script exits with status 3.
        EXPECT_FALSE(contains(r.out, "setfacl stand-in output")) << r.out;
        EXPECT_TRUE(fs::is_directory(folder));
        // A mode of 0777 masked by 027 gives 0750.
        EXPECT_EQ(mode_of(folder), 0750u);
        // Two loads in one process: one run of setfacl.
        EXPECT_EQ(setfacl_args(r), (std::vector<std::string>{"-R", "-m", c.acl, folder}));
        fs::remove_all(r.dir);
    }
}

// A folder that already belongs to the user, in a sticky world-writable parent, keeps its 0705
// mode and its contents, and setfacl is not started, so no journal is written.
TEST(CacheFolder, AnExistingFolderOfTheUserIsLeftAlone) {
    auto r = probe("cache-existing", {},
                   "export USER=alice; mkdir -m 1777 \"$D\"; mkdir -m 0705 \"$D/alice-cache\"; "
                   "echo kept >\"$D/alice-cache/entry\"",
                   "load");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const fs::path folder = r.dir / "root/var/tmp/nerox-dnf/alice-cache";
    EXPECT_TRUE(contains(r.out, "setfacl=none\n")) << r.out;
    EXPECT_FALSE(fs::exists(r.dir / "setfacl.args"));
    EXPECT_EQ(mode_of(folder), 0705u);
    EXPECT_EQ(testbed::read_file(folder / "entry"), "kept\n");
    fs::remove_all(r.dir);
}

// A symbolic link, live or dangling, and a folder owned by another uid are each refused with exit
// status 1 and a PermissionError naming the folder and the reason.
TEST(CacheFolder, ALinkOrAForeignFolderIsRefused) {
    struct Case {
        std::string name, prepare, reason;
        bool needs_root;
    };
    const Case cases[] = {
        {"link", "mkdir \"$TESTBED_DIR/elsewhere\"; ln -s \"$TESTBED_DIR/elsewhere\" \"$D/alice-cache\"",
         "it is a symbolic link", false},
        {"dangling-link", "ln -s \"$TESTBED_DIR/nowhere\" \"$D/alice-cache\"", "it is a symbolic link",
         false},
        {"foreign", "mkdir \"$D/alice-cache\"; chown 65534 \"$D/alice-cache\"",
         "it belongs to another user (uid 65534)", true},
    };
    for (const auto& c : cases) {
        // Only root can chown to uid 65534, so for any other user that case is skipped.
        if (c.needs_root && geteuid() != 0) {
            std::cout << "skipped " << c.name << ": only root can make a folder of another user\n";
            continue;
        }
        auto r =
            probe("cache-" + c.name, {}, "export USER=alice; mkdir -m 1777 \"$D\"; " + c.prepare, "load");
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
        const std::string folder = root_of(r) + "/var/tmp/nerox-dnf/alice-cache";
        EXPECT_TRUE(contains(r.out, "failed: PermissionError: Refusing the package-manager cache folder " +
                                        folder + ": " + c.reason))
            << c.name << "\n"
            << r.out;
        // Nothing may be done through a refused folder: setfacl does not run, no folder appears at
        // a dangling link's target, and a linked folder stays empty.
        EXPECT_FALSE(fs::exists(r.dir / "setfacl.args")) << c.name;
        EXPECT_FALSE(fs::exists(r.dir / "nowhere")) << c.name;
        if (fs::exists(r.dir / "elsewhere"))
            EXPECT_TRUE(fs::is_empty(r.dir / "elsewhere")) << c.name;
        fs::remove_all(r.dir);
    }
}

// With no setfacl program to start, the load ends with status 1 and a failure line, but the folder
// it made before that point stays.
TEST(CacheFolder, AFailureToStartSetfaclFailsTheLoadAndKeepsTheFolder) {
    auto r = probe("cache-no-setfacl", {}, "export USER=alice; rm \"$R/usr/bin/setfacl\"", "load");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "failed: ")) << r.out;
    EXPECT_TRUE(fs::is_directory(r.dir / "root/var/tmp/nerox-dnf/alice-cache"));
    fs::remove_all(r.dir);
}

// Only an exact name in the root's RPM database counts: a different letter case, the empty name
// and a prefix of an installed name each give 0.
TEST(RpmDatabase, ExactNamesOfTheRootsDatabase) {
    auto r = probe("rpm", {"--installed", testbed::fixtures_dir + "/specs/nerox-sample-editor.spec"}, "",
                   "rpm nerox-sample-editor Nerox-Sample-Editor '' nerox-sample nerox-absent");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "rpm 'nerox-sample-editor'=1\n"
                     "rpm 'Nerox-Sample-Editor'=0\n"
                     "rpm ''=0\n"
                     "rpm 'nerox-sample'=0\n"
                     "rpm 'nerox-absent'=0\n");
    const std::string log = testbed::read_file(r.dir / "root/var/tmp/nerox-dnf/nerox-store-dnf.log");
    // The log holds a call record for the mixed-case query, with its arguments in tuple form and
    // an empty keyword set.
    EXPECT_TRUE(contains(log,
                         " INFO Вызвана функция is_rpm_package_installed\nargs:('Nerox-Sample-Editor',)\n"
                         "kwargs:{}\n\n"))
        << log;
    fs::remove_all(r.dir);
}

// Two ways to break the database, garbage in each of its files or a folder where the SQLite file
// goes; both must end with status 0, one error line and false.
TEST(RpmDatabase, AnUnreadableDatabaseGivesTheLineAndFalse) {
    const std::pair<std::string, std::string> cases[] = {
        {"garbage", "for f in \"$R\"/var/lib/rpm/*; do printf 'not a database' >\"$f\"; done"},
        {"folder", "rm -rf \"$R\"/var/lib/rpm/*; mkdir \"$R/var/lib/rpm/rpmdb.sqlite\""},
    };
    for (const auto& [name, prepare] : cases) {
        auto r =
            probe("rpm-" + name, {"--installed", testbed::fixtures_dir + "/specs/nerox-sample-editor.spec"},
                  prepare, "rpm nerox-sample-editor");
        ASSERT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "Error accessing RPM database: rpmdb open failed\nrpm 'nerox-sample-editor'=0\n")
            << name;
        // Nothing is failed, so nothing is notified.
        EXPECT_TRUE(testbed::journal(r.dir / "notifications.jsonl").empty()) << name;
        fs::remove_all(r.dir);
    }
}

// The repo file enables on and disables off. Ids match exactly, so ON and an unknown id give 0.
TEST(Repositories, EnabledIdsOfTheCurrentBase) {
    auto r = probe(
        "repos", {},
        "printf '[on]\\nname=on\\nbaseurl=http://127.0.0.1:9/on/\\nenabled=1\\n\\n"
        "[off]\\nname=off\\nbaseurl=http://127.0.0.1:9/off/\\nenabled=0\\n' >\"$R/etc/yum.repos.d/t.repo\"",
        "repos on off ON absent");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The output also carries a no-base line with an AttributeError, and the repository lines
    // still follow it.
    EXPECT_TRUE(contains(r.out, "no base: AttributeError: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "repo on=1\nrepo off=0\nrepo ON=0\nrepo absent=0\n")) << r.out;
    fs::remove_all(r.dir);
}

} // namespace
