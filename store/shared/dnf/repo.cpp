/*
 * Loads one repository's metadata into the local cache while holding the library-wide mutex. load
 * wraps the work so that any failure marks the repository Failed, with its message, before the
 * exception propagates. On first use, the repository is created from a key file built from its
 * configuration, and its download handle is tuned; later loads reuse it. A complete cache is used
 * when the sync strategy allows it or when it is still fresh. Otherwise, signed metadata goes
 * through libdnf's own update, and unsigned metadata is downloaded into a staging folder with the
 * mutex released, then moved over the cache.
 */
#include "base-private.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace nerox::dnf {

namespace {

[[noreturn]] void fail_load(const std::string& id, const std::string& why) {
    throw Error("RepoError", "Failed to download metadata for repo '" + id + "': " + why);
}

// Puts the separator only between items: {"a","b"} with "," gives "a,b", and an empty list gives
// "".
std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

// The addresses librepo is given carry no user information: the credentials travel in the
// handle's own option, so that no address in a download record or failure text holds them.
struct Addresses {
    std::vector<std::string> baseurl;
    std::string mirrorlist, metalink, username, password;
};

// Each address loses its user information. The first address that carries a username supplies both
// credentials, and a username set in the configuration replaces them. Empty mirrorlist or metalink
// values pass through take as well.
Addresses addresses_of(const RepoConfig& c) {
    Addresses a;
    auto take = [&](const std::string& address) {
        auto split = detail::split_userinfo(address);
        if (a.username.empty() && !split.username.empty()) {
            a.username = split.username;
            a.password = split.password;
        }
        return split.address;
    };
    for (const auto& url : c.baseurl)
        a.baseurl.push_back(take(url));
    a.mirrorlist = take(c.mirrorlist);
    a.metalink = take(c.metalink);
    if (!c.username.empty()) {
        a.username = c.username;
        a.password = c.password;
    }
    return a;
}

// Owns a fresh DnfState for one libdnf call and drops the reference when it goes out of scope,
// including when that call throws.
struct DnfStateHolder {
    DnfState* state = dnf_state_new();
    ~DnfStateHolder() { g_object_unref(state); }
};

// Whether the cache holds complete metadata (ages not considered); the check's text otherwise.
bool check_cache(DnfRepo* r, std::string* why) {
    DnfStateHolder st;
    GError* e = nullptr;
    // Passing G_MAXUINT as the allowed age makes the check ignore how old the metadata is.
    if (dnf_repo_check(r, G_MAXUINT, st.state, &e))
        return true;
    if (why)
        *why = e && e->message ? e->message : "incomplete metadata";
    g_clear_error(&e);
    return false;
}

// Returns the age in seconds from the modification time of repomd.xml, or -1 when the file cannot
// be stat'ed; the caller treats -1 as not too old.
long age_of_cache(DnfRepo* r) {
    std::string repomd = std::string(dnf_repo_get_location(r)) + "/repodata/repomd.xml";
    struct stat st {};
    if (stat(repomd.c_str(), &st) != 0)
        return -1;
    return static_cast<long>(std::time(nullptr) - st.st_mtime);
}

// The metadata types the cache check demands when the repository lists them; a download must
// bring the same set.
std::vector<const char*> metadata_types(bool other) {
    std::vector<const char*> types = {"primary",         "group",   "updateinfo", "appstream",
                                      "appstream-icons", "modules", "filelists"};
    if (other)
        types.push_back("other");
    // The null entry ends the list for the download handle option.
    types.push_back(nullptr);
    return types;
}

// Any failure to set an option is thrown as a RepoError carrying librepo's message.
void set_option(LrHandle* h, LrHandleOption option, auto value) {
    GError* e = nullptr;
    if (!lr_handle_setopt(h, &e, option, value))
        detail::throw_error("RepoError", e, "Cannot configure the download: ");
}

} // namespace

void Repo::load() {
    // The lock is taken here so that load_locked_parts can drop and retake it around the transfer;
    // the unique_lock releases it on either exit.
    std::unique_lock lock(detail::library_mutex());
    try {
        load_locked_parts();
    } catch (const std::exception& e) {
        // The state and text stay on the repository for later inspection; the original exception
        // still reaches the caller.
        state_ = State::Failed;
        error_ = e.what();
        throw;
    }
}

// Runs with the library mutex held and releases it only for the network transfer.
void Repo::load_locked_parts() {
    auto& lock_mutex = detail::library_mutex();
    Base::Native& base = base_.native();
    DnfContext* ctx = base.context(base_.conf);
    Addresses addr = addresses_of(*this);

    if (!native_) {
        // Raw values: libdnf reads them back raw, so an escaped backslash would reach it doubled.
        g_autoptr(GKeyFile) kf = g_key_file_new();
        const char* g = id.c_str();
        g_key_file_set_value(kf, g, "name", name.c_str());
        if (!addr.baseurl.empty())
            g_key_file_set_value(kf, g, "baseurl", join(addr.baseurl, ",").c_str());
        if (!addr.mirrorlist.empty())
            g_key_file_set_value(kf, g, "mirrorlist", addr.mirrorlist.c_str());
        if (!addr.metalink.empty())
            g_key_file_set_value(kf, g, "metalink", addr.metalink.c_str());
        g_key_file_set_value(kf, g, "enabled", "1");
        g_key_file_set_value(kf, g, "gpgcheck", gpgcheck ? "1" : "0");
        g_key_file_set_value(kf, g, "skip_if_unavailable", skip_if_unavailable ? "1" : "0");
        g_key_file_set_value(kf, g, "timeout", std::to_string(base_.conf.timeout).c_str());
        if (!addr.username.empty()) {
            g_key_file_set_value(kf, g, "username", addr.username.c_str());
            g_key_file_set_value(kf, g, "password", addr.password.c_str());
        }
        for (const auto& [key, value] : options)
            g_key_file_set_value(kf, g, key.c_str(), value.c_str());

        // Ref takes over the reference that dnf_repo_new returns.
        auto r = nerox::Ref<DnfRepo>::take(dnf_repo_new(ctx));
        dnf_repo_set_id(r.get(), g);
        // With no source file, the id stands in as the file name.
        dnf_repo_set_filename(r.get(), source_file.empty() ? g : source_file.c_str());
        dnf_repo_set_kind(r.get(), DNF_REPO_KIND_REMOTE);
        dnf_repo_set_keyfile(r.get(), kf);
        GError* e = nullptr;
        if (!dnf_repo_setup(r.get(), &e))
            detail::throw_error("RepoError", e, "Cannot set up repo '" + id + "': ");
        if (load_metadata_other)
            dnf_repo_add_metadata_type_to_download(r.get(), "other");
        long expire = metadata_expire.value_or(base_.conf.metadata_expire);
        // A negative expiry means the metadata never expires and maps to G_MAXUINT; a value of 0
        // or more is passed as seconds.
        dnf_repo_set_metadata_expire(r.get(), expire < 0 ? G_MAXUINT : static_cast<guint>(expire));
        LrHandle* h = dnf_repo_get_lr_handle(r.get());
        // The configured count is clamped to 1..20: 0 becomes 1 and 50 becomes 20.
        set_option(h, LRO_MAXPARALLELDOWNLOADS,
                   static_cast<long>(std::clamp(base_.conf.max_parallel_downloads, 1u, 20u)));
        set_option(h, LRO_FASTESTMIRROR, base_.conf.fastestmirror ? 1L : 0L);
        if (base_.conf.fastestmirror) {
            // One cache file per repository: loads of several repositories run at the same time.
            std::string cache = base.cachedir + "/fastestmirror-" + id + ".cache";
            set_option(h, LRO_FASTESTMIRRORCACHE, cache.c_str());
        }
        // native_ is stored only after setup succeeds, so a failed setup leaves it null and the
        // next load builds the repository again.
        native_ = std::make_unique<Native>();
        native_->repo = std::move(r);
    }
    DnfRepo* r = native_->repo.get();

    std::string why;
    bool cached = check_cache(r, &why);
    if (cached) {
        long expire = metadata_expire.value_or(base_.conf.metadata_expire);
        // With expire 3600 and repomd.xml modified 5000 seconds ago, too_old is true; an expire
        // below 0 or an unreadable file never counts as too old.
        bool too_old = expire >= 0 && age_of_cache(r) > expire;
        // Any strategy other than Default uses a complete cache whatever its age; Default uses it
        // only when it is neither marked expired nor too old.
        if (sync_ != SyncStrategy::Default || !(expired_ || too_old)) {
            g_log("nerox-dnf", G_LOG_LEVEL_DEBUG, "repo: using cache for: %s", id.c_str());
            expired_ = false;
            state_ = State::Loaded;
            return;
        }
    }
    // Reached with no complete cache, or with Default and an outdated one; cache-only stops here.
    if (sync_ == SyncStrategy::OnlyCache)
        throw Error("RepoError", "Cache-only enabled but no cache for '" + id + "'");
    // Only remote repositories can be fetched; any other kind fails with the text from the cache
    // check.
    if (dnf_repo_get_kind(r) != DNF_REPO_KIND_REMOTE)
        fail_load(id, why);

    if (dnf_repo_get_gpgcheck_md(r)) {
        // Signed metadata needs libdnf's key import, which only its own update does; that update
        // takes a process-wide lock, so these repositories are brought in one at a time.
        DnfStateHolder st;
        GError* e = nullptr;
        if (!dnf_repo_update(r, DNF_REPO_UPDATE_FLAG_FORCE, st.state, &e))
            detail::throw_error("RepoError", e, "Failed to download metadata for repo '" + id + "': ");
    } else {
        std::string location = dnf_repo_get_location(r);
        // g_mkdtemp replaces the XXXXXX in place, so staging then holds the real folder path.
        // Creating it next to location keeps the later rename on the same file system.
        std::string staging = location + ".tmp-XXXXXX";
        if (!g_mkdtemp(staging.data()))
            fail_load(id, "cannot create a folder next to " + location + ": " + g_strerror(errno));
        LrHandle* h = dnf_repo_get_lr_handle(r);
        std::vector<const char*> urls;
        for (const auto& u : addr.baseurl)
            urls.push_back(u.c_str());
        // The list is null-terminated for LRO_URLS and is passed only when there is at least one
        // base address.
        urls.push_back(nullptr);
        // A mirror list whose address names a metalink is one.
        const char* mirrorlist = addr.mirrorlist.empty() ? nullptr : addr.mirrorlist.c_str();
        const char* metalink = addr.metalink.empty() ? nullptr : addr.metalink.c_str();
        // An explicit metalink wins; the swap happens only when there is none.
        if (mirrorlist && !metalink && addr.mirrorlist.find("metalink") != std::string::npos)
            std::swap(mirrorlist, metalink);
        auto types = metadata_types(load_metadata_other);
        set_option(h, LRO_URLS, addr.baseurl.empty() ? nullptr : urls.data());
        set_option(h, LRO_MIRRORLISTURL, mirrorlist);
        set_option(h, LRO_METALINKURL, metalink);
        set_option(h, LRO_LOCAL, 0L);
        set_option(h, LRO_DESTDIR, staging.c_str());
        set_option(h, LRO_YUMDLIST, types.data());
        g_log("nerox-dnf", G_LOG_LEVEL_DEBUG, "repo: downloading from remote: %s", id.c_str());

        // The mutex is released only for the transfer, so other repositories can use the library
        // meanwhile; h and staging belong to this repository alone.
        lock_mutex.unlock();
        LrResult* result = lr_result_init();
        GError* e = nullptr;
        gboolean ok = lr_handle_perform(h, result, &e);
        // The result object is not read; success is judged from the return value and e.
        lr_result_free(result);
        lock_mutex.lock();

        std::error_code ec;
        if (!ok) {
            // On failure, the staging folder is removed and the old cache stays as it was.
            fs::remove_all(staging, ec);
            detail::throw_error("RepoError", e, "Failed to download metadata for repo '" + id + "': ");
        }
        // The old cache is removed before the rename so the staging folder can take its path;
        // errors here are collected in ec rather than thrown.
        fs::remove_all(location, ec);
        fs::rename(staging, location, ec);
        if (ec) // another process of the same user put its copy there first
            fs::remove_all(staging, ec);
    }
    // The new cache must pass the same completeness check as a cached one, whichever path fetched
    // it.
    if (!check_cache(r, &why))
        fail_load(id, why);
    expired_ = false;
    state_ = State::Loaded;
}

} // namespace nerox::dnf
