#include "pkgbridge/pkgbridge.h"

#include "cmdpresets/cmdpresets.h"
#include "constants/constants.h"
#include "nerox/dnf/base.h"
#include "nerox/errors.h"
#include "nerox/paths.h"
#include "pkgbridge/log.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <libintl.h>
#include <rpm/header.h>
#include <rpm/rpmdb.h>
#include <rpm/rpmlib.h>
#include <rpm/rpmmacro.h>
#include <rpm/rpmtag.h>
#include <rpm/rpmts.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pkgbridge {

bool use_refresh = false;
InstalledList installed_list;
std::shared_ptr<const PackageList> updates_list = std::make_shared<PackageList>();
std::optional<std::string> who;
std::string base_cache;
std::optional<nerox::Captured> setfacl;

void InstalledList::append(CatalogueRecord record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
}

void InstalledList::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

std::vector<CatalogueRecord> InstalledList::snapshot() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::size_t InstalledList::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

namespace {

// rpmReadConfigFiles resets every macro, so it runs once; the database path is pushed per walk.
void read_rpm_config() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (rpmReadConfigFiles(nullptr, nullptr) != 0)
            throw nerox::Error("ImportError", "the RPM library cannot read its configuration");
    });
}

// The cache folder lies in a folder every user may write to, under a name anyone can guess: an
// entry there that is a link or belongs to someone else could hand this user's package manager
// metadata that another user planted, so it is refused.
void check_existing_cache_folder(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        nerox::throw_os_error(errno, path);
    if (S_ISLNK(st.st_mode))
        throw nerox::Error("PermissionError",
                           "Refusing the package-manager cache folder " + path + ": it is a symbolic link");
    if (st.st_uid != ::geteuid())
        throw nerox::Error("PermissionError", "Refusing the package-manager cache folder " + path +
                                                  ": it belongs to another user (uid " +
                                                  std::to_string(st.st_uid) + ")");
}

// mkdir itself decides whether the entry exists, so nothing can be planted between a test and
// the creation.
void make_cache_folder() {
    if (::mkdir(base_cache.c_str(), 0777) != 0) {
        if (errno != EEXIST)
            nerox::throw_os_error(errno, base_cache);
        check_existing_cache_folder(base_cache);
        return;
    }
    // Entries made inside later carry the user's read and write entry. Its exit status and its
    // output tell nothing the layer acts on.
    setfacl = nerox::run_capture({nerox::paths::system(nerox::paths::SETFACL), "-R", "-m",
                                  "default:user:" + who.value_or("None") + ":rw", base_cache});
}

void run_load_steps() {
    // The shared state the main-window module presents; its members are read only when the
    // layer's operations run.
    constants::load();
    read_rpm_config();
    bindtextdomain("nerox_store", nerox::paths::system(nerox::paths::LOCALE_DIR).c_str());
    bind_textdomain_codeset("nerox_store", "UTF-8");
    setup_log_files();

    use_refresh = false;
    installed_list.clear();
    updates_list = std::make_shared<PackageList>();

    cmdpresets::load();

    const char* user = std::getenv("USER");
    who = user ? std::optional<std::string>(user) : std::nullopt;
    base_cache = nerox::paths::system(nerox::paths::DNF_SHARED_DIR) + who.value_or("None") + "-cache";
    make_cache_folder();
}

std::string rpm_root() {
    const std::string& root = nerox::paths::root();
    if (root.empty())
        return "/";
    // librpm ignores a relative root and then reads no package at all.
    char resolved[PATH_MAX];
    return ::realpath(root.c_str(), resolved) ? std::string(resolved) : root;
}

struct RpmError {
    std::string text;
};

bool walk_rpmdb_for(const std::string& package_name) {
    read_rpm_config();
    static std::mutex macro_mutex;
    std::lock_guard lock(macro_mutex);
    rpmPushMacro(nullptr, "_dbpath", nullptr, std::string(nerox::paths::RPMDB_DIR).c_str(), RMIL_CMDLINE);
    struct PopMacro {
        ~PopMacro() { rpmPopMacro(nullptr, "_dbpath"); }
    } pop;

    rpmts ts = rpmtsCreate();
    struct FreeTs {
        rpmts ts;
        ~FreeTs() { rpmtsFree(ts); }
    } free_ts{ts};
    const std::string root = rpm_root();
    if (rpmtsSetRootDir(ts, root.c_str()) != 0)
        throw RpmError{"invalid root " + root};
    if (rpmtsOpenDB(ts, O_RDONLY) != 0)
        throw RpmError{"rpmdb open failed"};
    rpmdbMatchIterator mi = rpmtsInitIterator(ts, RPMDBI_PACKAGES, nullptr, 0);
    if (!mi)
        throw RpmError{"rpmdb open failed"};
    bool found = false;
    while (Header h = rpmdbNextIterator(mi)) {
        const char* name = headerGetString(h, RPMTAG_NAME);
        if (name && package_name == name) {
            found = true;
            break;
        }
    }
    rpmdbFreeIterator(mi);
    return found;
}

} // namespace

void load() {
    static std::once_flag once;
    std::call_once(once, run_load_steps);
}

bool is_rpm_package_installed(const std::string& package_name) {
    return log(
        "is_rpm_package_installed",
        [&] {
            try {
                return walk_rpmdb_for(package_name);
            } catch (const RpmError& e) {
                std::cout << "Error accessing RPM database: " << e.text << std::endl;
                return false;
            }
        },
        package_name);
}

bool repo_is_enabled(const std::string& repo_id) {
    const auto base = constants::base_dnf;
    if (!base)
        throw nerox::Error("AttributeError", "'NoneType' object has no attribute 'repos'");
    for (const auto* repo : base->repos.iter_enabled())
        if (repo->id == repo_id)
            return true;
    return false;
}

} // namespace pkgbridge
