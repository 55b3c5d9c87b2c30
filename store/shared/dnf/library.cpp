/*
 * Keeps the process-wide state of the libdnf adapter: a one-time library set-up, a cached
 * architecture pair, and the routing of GLib log records from libdnf, librepo and the adapter to
 * one replaceable sink. Each piece has its own mutex, and reset_library_state clears all three so
 * that set-up, detection and log handlers start anew. It also lists loaded shared objects, turns
 * GErrors into thrown errors, releases a sack's objects in a fixed order and splits the user
 * information out of addresses.
 */
#include "nerox/dnf/library.h"

#include "libdnf-private.h"

#include <link.h>
#include <map>
#include <memory>

namespace nerox::dnf {

namespace {

// Three locks, so that no library call ever runs under the one the log handler takes: libdnf and
// librepo log from inside their first calls.
std::mutex sink_mutex, init_mutex, arch_mutex;
bool library_ready = false;
std::string arch_cache, basearch_cache;
std::shared_ptr<const LibraryLogSink> log_sink;
std::vector<std::pair<const char*, guint>> log_handlers;

// The base architecture of each machine architecture, as repositories name their folders.
std::string basearch_of(const std::string& arch) {
    // Names not in the table stand for themselves: "amd64" gives "x86_64", "armv7hl" gives
    // "armhfp", and an unknown "sparc64" stays "sparc64".
    static const std::map<std::string, std::string> table = {
        {"i386", "i386"},      {"i486", "i386"},       {"i586", "i386"},
        {"i686", "i386"},      {"athlon", "i386"},     {"geode", "i386"},
        {"pentium3", "i386"},  {"pentium4", "i386"},   {"x86_64", "x86_64"},
        {"amd64", "x86_64"},   {"ia32e", "x86_64"},    {"aarch64", "aarch64"},
        {"armv6hl", "armhfp"}, {"armv7hl", "armhfp"},  {"armv7hnl", "armhfp"},
        {"armv8hl", "armhfp"}, {"armv5tel", "arm"},    {"armv6l", "arm"},
        {"armv7l", "arm"},     {"ppc", "ppc"},         {"ppc64", "ppc64"},
        {"ppc64p7", "ppc64"},  {"ppc64le", "ppc64le"}, {"s390", "s390"},
        {"s390x", "s390x"},    {"riscv64", "riscv64"}, {"loongarch64", "loongarch64"},
    };
    auto it = table.find(arch);
    return it == table.end() ? arch : it->second;
}

void detect_arches_locked() {
    // An empty cache means not yet detected; a failed detection gives noarch, whose base
    // architecture is itself.
    if (!arch_cache.empty())
        return;
    char* arch = nullptr;
    if (hy_detect_arch(&arch) == 0 && arch) {
        arch_cache = arch;
        g_free(arch);
    } else {
        arch_cache = "noarch";
    }
    basearch_cache = basearch_of(arch_cache);
}

// Error and critical map to ERROR, warning to WARNING and message to INFO; everything else, info
// and debug, maps to DEBUG.
logging::Level level_of(GLogLevelFlags flags) {
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))
        return logging::Level::ERROR;
    if (flags & G_LOG_LEVEL_WARNING)
        return logging::Level::WARNING;
    if (flags & G_LOG_LEVEL_MESSAGE)
        return logging::Level::INFO;
    return logging::Level::DEBUG;
}

void forward_record(const gchar* domain, GLogLevelFlags flags, const gchar* message, gpointer) {
    std::shared_ptr<const LibraryLogSink> sink;
    {
        std::lock_guard lock(sink_mutex);
        // The copied pointer keeps this sink alive through the call even if route_library_logs
        // replaces it meanwhile, and the sink runs without the lock.
        sink = log_sink;
    }
    if (!sink || !*sink)
        return;
    // A failing sink must not unwind into the library that logged.
    try {
        (*sink)(level_of(flags), domain ? domain : "", message ? message : "");
    } catch (...) {
    }
}

void remove_log_handlers_locked() {
    for (auto& [domain, id] : log_handlers)
        g_log_remove_handler(domain, id);
    log_handlers.clear();
}

int collect_module(dl_phdr_info* info, size_t, void* data) {
    auto* found = static_cast<std::pair<std::string_view, std::vector<std::string>>*>(data);
    // Entries without a file name, such as the main program, are passed over; returning 0 lets the
    // walk go on through every object.
    if (!info->dlpi_name || !*info->dlpi_name)
        return 0;
    std::string name = info->dlpi_name;
    if (auto slash = name.rfind('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    if (name.find(found->first) != std::string::npos)
        found->second.push_back(name);
    return 0;
}

} // namespace

// Each call replaces the sink; the GLib handlers are installed only on the first call after start
// or reset.
void route_library_logs(LibraryLogSink sink) {
    std::lock_guard lock(sink_mutex);
    log_sink = std::make_shared<const LibraryLogSink>(std::move(sink));
    if (!log_handlers.empty())
        return;
    // All levels, fatal and recursive records included.
    auto levels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    for (const char* domain : {"libdnf", "librepo", "nerox-dnf"})
        log_handlers.emplace_back(domain, g_log_set_handler(domain, levels, forward_record, nullptr));
}

void reset_library_state() {
    {
        std::lock_guard lock(init_mutex);
        library_ready = false;
    }
    {
        std::lock_guard lock(arch_mutex);
        arch_cache.clear();
        basearch_cache.clear();
    }
    std::lock_guard lock(sink_mutex);
    log_sink.reset();
    remove_log_handlers_locked();
}

// Names of the loaded shared objects, with the path removed, that contain the fragment anywhere:
// "librpm" matches any file name holding it.
std::vector<std::string> loaded_modules(std::string_view fragment) {
    std::pair<std::string_view, std::vector<std::string>> found{fragment, {}};
    dl_iterate_phdr(collect_module, &found);
    return found.second;
}

namespace detail {

std::mutex& library_mutex() {
    static std::mutex m;
    return m;
}

void init_library() {
    std::lock_guard lock(init_mutex);
    if (library_ready)
        return;
    // Both settings are process-wide and must come before anything reads the main configuration.
    dnf_context_set_config_file_path("");
    // Runs once, until reset_library_state clears the flag.
    dnf_context_set_plugins_all_disabled(TRUE);
    library_ready = true;
}

std::string detected_arch() {
    std::lock_guard lock(arch_mutex);
    detect_arches_locked();
    return arch_cache;
}

std::string detected_basearch() {
    std::lock_guard lock(arch_mutex);
    detect_arches_locked();
    return basearch_cache;
}

SackData::~SackData() {
    // The sack first: its libsolv repositories point into the repositories' objects.
    if (sack)
        g_object_unref(sack);
    repos.clear();
    context.reset();
}

void throw_error(const char* kind, GError* error, const std::string& prefix) {
    // A null error, or one without a message, gives "unknown failure" after the prefix.
    std::string text = prefix + (error && error->message ? error->message : "unknown failure");
    if (error)
        g_error_free(error);
    throw Error(kind, text);
}

SplitAddress split_userinfo(const std::string& address) {
    SplitAddress out{address, {}, {}};
    auto scheme_end = address.find("://");
    if (scheme_end == std::string::npos)
        return out;
    auto start = scheme_end + 3;
    auto authority_end = address.find_first_of("/?#", start);
    auto authority =
        address.substr(start, authority_end == std::string::npos ? std::string::npos : authority_end - start);
    // The last @ of the authority ends the user information, so for "u:p@ss@host" the user
    // information is "u:p@ss".
    auto at = authority.rfind('@');
    if (at == std::string::npos)
        return out;
    auto userinfo = authority.substr(0, at);
    auto colon = userinfo.find(':');
    auto unescape = [](const std::string& s) {
        std::unique_ptr<char, decltype(&g_free)> plain(g_uri_unescape_string(s.c_str(), nullptr), g_free);
        return plain ? std::string(plain.get()) : s;
    };
    out.username = unescape(userinfo.substr(0, colon));
    if (colon != std::string::npos)
        out.password = unescape(userinfo.substr(colon + 1));
    out.address = address.substr(0, start) + address.substr(start + at + 1);
    return out;
}

} // namespace detail

} // namespace nerox::dnf
