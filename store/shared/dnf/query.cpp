/*
 * Wraps libdnf's query, subject and package handles in value types that own their native objects.
 * Sack::query makes a query over one sack. Each narrowing call on Query clones the native query,
 * applies one filter and returns the clone, so one query can serve as the base of several others;
 * filterm_arch_neq alone narrows in place. Every Query and Package holds a shared pointer to the
 * sack data, which keeps the sack alive as long as anything made from it. Subject::get_best_query
 * resolves a user pattern, with a shortcut through an index of lower-cased names that is built
 * once, stored in the sack data and reused by later calls.
 */
#include "libdnf-private.h"

#include "nerox/dnf/query.h"

#include <utility>

namespace nerox::dnf {

namespace {

// hq and pk only cast the untyped handles that the public types store back to libdnf's types.
HyQuery hq(void* q) {
    return static_cast<HyQuery>(q);
}
DnfPackage* pk(void* p) {
    return static_cast<DnfPackage*>(p);
}

// Maps a null string from libdnf to an empty one, so the getters never build a std::string from
// null.
std::string text(const char* s) {
    return s ? s : "";
}

} // namespace

// ---- sack ----

Query Sack::query(bool apply_excludes) const {
    // With apply_excludes false, the query also sees packages that the sack's excludes would hide.
    HyQuery q = apply_excludes ? hy_query_create(data_->sack)
                               : hy_query_create_flags(data_->sack, HY_IGNORE_EXCLUDES);
    return Query(data_, q);
}

int Sack::count() const {
    return dnf_sack_count(data_->sack);
}

// ---- queries ----

Query::Query(std::shared_ptr<detail::SackData> sack, void* native) : sack_(std::move(sack)), q_(native) {}

// Copying clones the native query, so two objects never share or double-free one handle; a
// moved-from query with a null handle copies as null.
Query::Query(const Query& other)
    : sack_(other.sack_), q_(other.q_ ? hy_query_clone(hq(other.q_)) : nullptr) {}

// The moved-from object keeps a null handle, which its destructor skips.
Query::Query(Query&& other) noexcept : sack_(std::move(other.sack_)), q_(std::exchange(other.q_, nullptr)) {}

// The argument is taken by value, so one body serves both copy and move assignment: the old handle
// ends up in other and is freed when other goes out of scope.
Query& Query::operator=(Query other) noexcept {
    std::swap(sack_, other.sack_);
    std::swap(q_, other.q_);
    return *this;
}

Query::~Query() {
    if (q_)
        hy_query_free(hq(q_));
}

// Narrows a clone and leaves this query unchanged. narrow must be a capture-less function; any
// input travels through arg, which only has to live for this synchronous call.
Query Query::derived(void (*narrow)(void* q, const void* arg), const void* arg) const {
    Query copy(*this);
    narrow(copy.q_, arg);
    return copy;
}

Query Query::filter_empty() const {
    return derived([](void* q, const void*) { hy_query_filter_empty(hq(q)); }, nullptr);
}

Query Query::available() const {
    return derived(
        [](void* q, const void*) { hy_query_filter(hq(q), HY_PKG_REPONAME, HY_NEQ, HY_SYSTEM_REPO_NAME); },
        nullptr);
}

Query Query::installed() const {
    return derived(
        [](void* q, const void*) { hy_query_filter(hq(q), HY_PKG_REPONAME, HY_EQ, HY_SYSTEM_REPO_NAME); },
        nullptr);
}

Query Query::upgrades() const {
    return derived([](void* q, const void*) { hy_query_filter_upgrades(hq(q), 1); }, nullptr);
}

// limit is passed by address, and the callback casts it to int.
Query Query::latest(long limit) const {
    return derived(
        [](void* q, const void* arg) {
            hy_query_filter_latest_per_arch(hq(q), static_cast<int>(*static_cast<const long*>(arg)));
        },
        &limit);
}

Query Query::filter_obsoletes_by_priority(const Query& packages) const {
    return derived(
        [](void* q, const void* arg) {
            // The other query is run into a package set; the filter gets that set, which is freed
            // right after the call.
            DnfPackageSet* set = hy_query_run_set(hq(static_cast<const Query*>(arg)->q_));
            hy_query_filter_package_in(hq(q), HY_PKG_OBSOLETES_BY_PRIORITY, HY_EQ, set);
            dnf_packageset_free(set);
        },
        &packages);
}

Query Query::filter_name(const std::string& name, bool ignore_case) const {
    Query copy(*this);
    // With ignore_case, the flags combine exact match with case folding.
    hy_query_filter(hq(copy.q_), HY_PKG_NAME, ignore_case ? (HY_EQ | HY_ICASE) : HY_EQ, name.c_str());
    return copy;
}

Query Query::filter_name_glob(const std::string& pattern) const {
    Query copy(*this);
    hy_query_filter(hq(copy.q_), HY_PKG_NAME, HY_GLOB, pattern.c_str());
    return copy;
}

Query Query::filter_file_glob(const std::string& pattern) const {
    Query copy(*this);
    hy_query_filter(hq(copy.q_), HY_PKG_FILE, HY_GLOB, pattern.c_str());
    return copy;
}

Query Query::filter_reponame(const std::string& repo_id) const {
    Query copy(*this);
    hy_query_filter(hq(copy.q_), HY_PKG_REPONAME, HY_EQ, repo_id.c_str());
    return copy;
}

// unite, intersection and difference combine the clone with other in place; other is only read.
Query Query::unite(const Query& other) const {
    Query copy(*this);
    hy_query_union(hq(copy.q_), hq(other.q_));
    return copy;
}

Query Query::intersection(const Query& other) const {
    Query copy(*this);
    hy_query_intersection(hq(copy.q_), hq(other.q_));
    return copy;
}

Query Query::difference(const Query& other) const {
    Query copy(*this);
    hy_query_difference(hq(copy.q_), hq(other.q_));
    return copy;
}

// Narrows this query itself rather than a copy and returns it for chaining. The pointer list
// borrows the strings of arches and ends with a null entry, which marks its end for the filter
// call.
Query& Query::filterm_arch_neq(const std::vector<std::string>& arches) {
    std::vector<const char*> list;
    for (const auto& a : arches)
        list.push_back(a.c_str());
    list.push_back(nullptr);
    hy_query_filter_in(hq(q_), HY_PKG_ARCH, HY_NEQ, list.data());
    return *this;
}

bool Query::empty() const {
    return hy_query_is_empty(hq(q_));
}

std::size_t Query::size() const {
    // Counts by running the query into a package set and then freeing it, so each call evaluates
    // the query again.
    DnfPackageSet* set = hy_query_run_set(hq(q_));
    std::size_t n = dnf_packageset_count(set);
    dnf_packageset_free(set);
    return n;
}

std::vector<Package> Query::run() const {
    // Each found package gets a reference of its own, which its Package takes over; unref'ing the
    // array afterwards drops only the array's references.
    GPtrArray* found = hy_query_run(hq(q_));
    std::vector<Package> out;
    out.reserve(found->len);
    for (guint i = 0; i < found->len; ++i)
        out.emplace_back(sack_, g_object_ref(found->pdata[i]));
    g_ptr_array_unref(found);
    return out;
}

// ---- best match of a pattern ----

namespace {

// A pattern that only the name form of the package manager can read: none of the
// characters that the name-epoch-version-release-architecture forms and the name-architecture
// form need ("." before the architecture, ":" before the epoch), no glob, ASCII only. For it the
// first form that matches is the name, compared without regard to letter case.
bool plain_name(const std::string& spec) {
    // An empty pattern is not a plain name. Any byte outside printable ASCII (space included), or
    // any listed separator or glob character, rules a pattern out: "bash" qualifies, "bash.x86_64"
    // and "ba*" do not.
    if (spec.empty())
        return false;
    for (unsigned char c : spec)
        if (c < 0x21 || c > 0x7e ||
            std::string_view(".:(/=<>*?[]\\{}!").find(static_cast<char>(c)) != std::string_view::npos)
            return false;
    return true;
}

// On first use, builds a map from each lower-cased package name to the solvable ids that carry it
// and caches it in the sack data; later calls return the cached map. Only packages visible to a
// query with excludes applied are indexed.
const std::unordered_map<std::string, std::vector<int>>& names_folded(detail::SackData& data) {
    if (data.names_folded)
        return *data.names_folded;
    auto& index = data.names_folded.emplace();
    HyQuery all = hy_query_create(data.sack);
    DnfPackageSet* set = hy_query_run_set(all);
    Map* m = dnf_packageset_get_map(set);
    Pool* pool = dnf_sack_get_pool(data.sack);
    // The scan starts at 2, past the ids the solvable pool reserves, and keeps only the ids set in
    // the query's result map.
    for (Id id = 2; id < pool->nsolvables; ++id) {
        if (!MAPTST(m, id))
            continue;
        gchar* folded = g_ascii_strdown(pool_id2str(pool, pool_id2solvable(pool, id)->name), -1);
        index[folded].push_back(id);
        g_free(folded);
    }
    dnf_packageset_free(set);
    hy_query_free(all);
    return index;
}

// The packages named `spec` (letter case ignored) as a query, or null when there are none.
HyQuery by_folded_name(detail::SackData& data, const std::string& spec, bool with_src) {
    // The lookup uses the same ASCII lower-casing as the index, so "Bash" and "bash" find the same
    // entry.
    gchar* folded = g_ascii_strdown(spec.c_str(), -1);
    const auto& index = names_folded(data);
    auto it = index.find(folded);
    g_free(folded);
    if (it == index.end())
        return nullptr;
    // The matched ids become a package set and then a query, so the result can be combined with
    // other queries.
    DnfPackageSet* set = dnf_packageset_new(data.sack);
    Map* m = dnf_packageset_get_map(set);
    for (int id : it->second)
        MAPSET(m, id);
    HyQuery q = hy_query_create(data.sack);
    hy_query_filter_package_in(q, HY_PKG, HY_EQ, set);
    dnf_packageset_free(set);
    if (!with_src)
        hy_query_filter(q, HY_PKG_ARCH, HY_NEQ, "src");
    // Returns null when only source packages matched and with_src is false, so the caller falls
    // back to libdnf's full resolution. The caller owns a non-null result.
    if (hy_query_is_empty(q)) {
        hy_query_free(q);
        return nullptr;
    }
    return q;
}

} // namespace

Query Subject::get_best_query(const Sack& sack, bool with_nevra, bool with_provides, bool with_filenames,
                              bool with_src, const Query* query) const {
    // The catalogue stage asks for one plain name after the other: a name index answers those
    // without a scan of the whole sack, exactly as the name form would.
    if (with_nevra && ignore_case_ && plain_name(pattern_)) {
        // The fast path applies only to plain names, with the name form enabled and case ignored;
        // any other pattern, or a name with no match, goes on to libdnf's resolution.
        if (HyQuery found = by_folded_name(*sack.data(), pattern_, with_src)) {
            if (query)
                hy_query_intersection(found, hq(query->native()));
            return Query(sack.data(), found);
        }
    }
    HySubject subject = hy_subject_create(pattern_.c_str());
    HyNevra nevra = nullptr;
    // libdnf resolves among all packages with the excludes applied; keeping the answer to `query`
    // afterwards gives the same packages whenever `query` is such a query, as it is for the layers.
    HyQuery found = hy_subject_get_best_solution(subject, sack.data()->sack, nullptr, &nevra, ignore_case_,
                                                 with_nevra, with_provides, with_filenames, with_src);
    // The matched form is not used, so it is freed at once.
    if (nevra)
        hy_nevra_free(nevra);
    hy_subject_free(subject);
    // With no query, the whole best solution is returned.
    if (query)
        hy_query_intersection(found, hq(query->native()));
    return Query(sack.data(), found);
}

// ---- packages ----

Package::Package(std::shared_ptr<detail::SackData> sack, void* native_ref)
    : sack_(std::move(sack)), pkg_(native_ref) {}

// Copies share one package object through an added GObject reference; each Package drops its own
// reference in the destructor.
Package::Package(const Package& other)
    : sack_(other.sack_), pkg_(other.pkg_ ? g_object_ref(other.pkg_) : nullptr) {}

Package::Package(Package&& other) noexcept
    : sack_(std::move(other.sack_)), pkg_(std::exchange(other.pkg_, nullptr)) {}

Package& Package::operator=(Package other) noexcept {
    std::swap(sack_, other.sack_);
    std::swap(pkg_, other.pkg_);
    return *this;
}

Package::~Package() {
    // The package before the sack it points into.
    if (pkg_)
        g_object_unref(pkg_);
}

std::string Package::name() const {
    return text(dnf_package_get_name(pk(pkg_)));
}
std::string Package::arch() const {
    return text(dnf_package_get_arch(pk(pkg_)));
}
std::uint64_t Package::epoch() const {
    return dnf_package_get_epoch(pk(pkg_));
}
std::string Package::version() const {
    return text(dnf_package_get_version(pk(pkg_)));
}
std::string Package::release() const {
    return text(dnf_package_get_release(pk(pkg_)));
}
std::string Package::evr() const {
    return text(dnf_package_get_evr(pk(pkg_)));
}
std::string Package::nevra() const {
    return text(dnf_package_get_nevra(pk(pkg_)));
}
std::string Package::reponame() const {
    return text(dnf_package_get_reponame(pk(pkg_)));
}
std::string Package::summary() const {
    return text(dnf_package_get_summary(pk(pkg_)));
}
std::string Package::description() const {
    return text(dnf_package_get_description(pk(pkg_)));
}
std::string Package::url() const {
    return text(dnf_package_get_url(pk(pkg_)));
}
std::string Package::license() const {
    return text(dnf_package_get_license(pk(pkg_)));
}
std::string Package::sourcerpm() const {
    return text(dnf_package_get_sourcerpm(pk(pkg_)));
}
std::string Package::location() const {
    return text(dnf_package_get_location(pk(pkg_)));
}
std::uint64_t Package::downloadsize() const {
    return dnf_package_get_downloadsize(pk(pkg_));
}
std::uint64_t Package::installsize() const {
    return dnf_package_get_installsize(pk(pkg_));
}
std::uint64_t Package::buildtime() const {
    return dnf_package_get_buildtime(pk(pkg_));
}
std::uint64_t Package::installtime() const {
    return dnf_package_get_installtime(pk(pkg_));
}
bool Package::installed() const {
    return dnf_package_installed(pk(pkg_));
}
int Package::id() const {
    return dnf_package_get_id(pk(pkg_));
}

// The native list is null-terminated and is freed with g_strfreev once its strings are copied; a
// null list yields an empty vector.
std::vector<std::string> Package::files() const {
    std::vector<std::string> out;
    gchar** files = dnf_package_get_files(pk(pkg_));
    for (gchar** f = files; f && *f; ++f)
        out.emplace_back(*f);
    g_strfreev(files);
    return out;
}

} // namespace nerox::dnf
