#pragma once

// Lazy package queries over a filled sack, the package objects they give, and the best-match
// resolution of a package pattern. Every Sack, Query and Package keeps the sack it came
// from alive for as long as it exists, also after its base was replaced. They belong to the
// thread that filled the sack: worker threads get plain copies (names, texts), never packages.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nerox::dnf {

namespace detail {
struct SackData;
}

class Package;
class Query;

// The packages a base knows: the installed system ("@System") and the loaded repositories.
class Sack {
public:
    explicit Sack(std::shared_ptr<detail::SackData> data) : data_(std::move(data)) {}

    // Every package; the excludes of the base applied unless apply_excludes is false.
    Query query(bool apply_excludes = true) const;
    // Number of packages, excluded ones included.
    int count() const;

    const std::shared_ptr<detail::SackData>& data() const { return data_; }

private:
    std::shared_ptr<detail::SackData> data_;
};

class Query {
public:
    Query(std::shared_ptr<detail::SackData> sack, void* native);
    Query(const Query& other);
    Query(Query&& other) noexcept;
    Query& operator=(Query other) noexcept;
    ~Query();

    // New queries, narrowed from this one.
    Query filter_empty() const;
    Query available() const; // from a repository, not installed
    Query installed() const;
    Query upgrades() const; // newer versions of installed packages
    // The newest `limit` versions of every name and architecture.
    Query latest(long limit = 1) const;
    // The packages that obsolete one of `packages`, repository priorities considered.
    Query filter_obsoletes_by_priority(const Query& packages) const;
    Query filter_name(const std::string& name, bool ignore_case = false) const;
    Query filter_name_glob(const std::string& pattern) const;
    Query filter_file_glob(const std::string& pattern) const;
    Query filter_reponame(const std::string& repo_id) const;
    Query unite(const Query& other) const;
    Query intersection(const Query& other) const;
    Query difference(const Query& other) const;

    // Narrows this query in place: drops the packages of these architectures.
    Query& filterm_arch_neq(const std::vector<std::string>& arches);

    // Evaluation.
    bool empty() const;
    std::size_t size() const;
    std::vector<Package> run() const;

    void* native() const { return q_; }
    const std::shared_ptr<detail::SackData>& sack_data() const { return sack_; }

private:
    Query derived(void (*narrow)(void* q, const void* arg), const void* arg) const;
    std::shared_ptr<detail::SackData> sack_;
    void* q_ = nullptr; // HyQuery
};

// A package pattern ("name", "name-1.0", "name.arch", a glob, a file path) resolved the
// way the package manager's commands resolve their arguments.
class Subject {
public:
    explicit Subject(std::string pattern, bool ignore_case = false)
        : pattern_(std::move(pattern)), ignore_case_(ignore_case) {}

    // The packages of the first form of the pattern that matches anything: a full or partial
    // name-epoch-version-release-architecture, then (with_provides) what packages provide, then
    // (with_filenames) file paths. Searched among all packages with the excludes applied, and
    // kept to `query` when given.
    Query get_best_query(const Sack& sack, bool with_nevra = true, bool with_provides = true,
                         bool with_filenames = true, bool with_src = true,
                         const Query* query = nullptr) const;

    const std::string& pattern() const { return pattern_; }

private:
    std::string pattern_;
    bool ignore_case_;
};

class Package {
public:
    Package(std::shared_ptr<detail::SackData> sack, void* native_ref);
    Package(const Package& other);
    Package(Package&& other) noexcept;
    Package& operator=(Package other) noexcept;
    ~Package();

    std::string name() const;
    std::string arch() const;
    std::uint64_t epoch() const;
    std::string version() const;
    std::string release() const;
    std::string evr() const;
    // "name-[epoch:]version-release.arch".
    std::string nevra() const;
    std::string reponame() const;
    std::string summary() const;
    std::string description() const;
    std::string url() const;
    std::string license() const;
    std::string sourcerpm() const;
    std::string location() const;
    std::uint64_t downloadsize() const;
    std::uint64_t installsize() const;
    std::uint64_t buildtime() const;
    std::uint64_t installtime() const;
    bool installed() const;
    std::vector<std::string> files() const;
    int id() const;

    friend bool operator==(const Package& a, const Package& b) {
        return a.id() == b.id() && a.sack_ == b.sack_;
    }

    void* native() const { return pkg_; } // DnfPackage*

private:
    std::shared_ptr<detail::SackData> sack_;
    void* pkg_ = nullptr;
};

} // namespace nerox::dnf
