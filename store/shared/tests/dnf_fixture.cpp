/*
 * Builds the package fixtures that dnf tests run against. write_repo turns Pkg descriptions
 * straight into rpm-md repository metadata without building any package. install writes one spec
 * per Pkg and hands them all to the external rpmfixture helper so they are installed into an rpm
 * database under a given root. generated_rpmdb builds a database of a given number of packages
 * once and caches it under the build directory, and use_rpmdb copies it into a root. External
 * commands go through run, which throws with the helper's captured stderr when a command fails.
 */
#include "dnf_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <glib.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace dnf_fixture {

namespace {

// Helper script that every external step calls, with the subcommands initdb, build and install.
const std::string rpmfixture = std::string(NEROX_SOURCE_DIR) + "/testbed/lib/rpmfixture";
// Cache directory passed to the helper's build and install subcommands.
const std::string rpm_cache = std::string(NEROX_BUILD_DIR) + "/testbed-cache";

// Returns the digest as a hex string. The explicit length means the whole string is hashed,
// embedded NULs included. GLib allocates the result, so it is copied and then freed.
std::string sha256(const std::string& data) {
    gchar* hex = g_compute_checksum_for_string(G_CHECKSUM_SHA256, data.data(), data.size());
    std::string out = hex;
    g_free(hex);
    return out;
}

// Escapes the characters that matter in element text and in double-quoted attributes. Apostrophes
// pass through, which works because every attribute here uses double quotes. For example, "a<b&c"
// becomes "a&lt;b&amp;c".
std::string xml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string version_tag(const Pkg& p) {
    return "<version epoch=\"" + std::to_string(p.epoch) + "\" ver=\"" + xml(p.version) + "\" rel=\"" +
           xml(p.release) + "\"/>";
}

// Hashes the NEVRA string, not any file contents. For epoch 0 it hashes "foo-0:1.0-1.noarch".
// Equal NEVRAs give equal ids. This id links each package's entries across primary, filelists and
// other.
std::string pkgid(const Pkg& p) {
    return sha256(p.name + "-" + std::to_string(p.epoch) + ":" + p.version + "-" + p.release + "." + p.arch);
}

// Creates missing parent directories and replaces any existing file. The stream is checked after
// writing, so a failed open or a failed write both throw.
void write_file(const fs::path& file, const std::string& data) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << data;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

// BuildArch is always noarch, whatever p.arch holds. The Epoch line is written only when the epoch
// is nonzero. Each listed file is created empty in %install and then claimed under %files. Paths
// are pasted unquoted into the shell line.
std::string spec_of(const Pkg& p) {
    std::ostringstream s;
    s << "Name: " << p.name << "\nVersion: " << p.version << "\nRelease: " << p.release << "\n";
    if (p.epoch)
        s << "Epoch: " << p.epoch << "\n";
    s << "Summary: Generated fixture " << p.name << "\nLicense: MIT\nBuildArch: noarch\n";
    for (const auto& name : p.provides)
        s << "Provides: " << name << "\n";
    for (const auto& name : p.obsoletes)
        s << "Obsoletes: " << name << "\n";
    s << "\n%description\nGenerated fixture.\n\n%install\n";
    for (const auto& f : p.files)
        s << "mkdir -p %{buildroot}$(dirname " << f << ") && touch %{buildroot}" << f << "\n";
    s << "\n%files\n";
    for (const auto& f : p.files)
        s << f << "\n";
    s << "\n%changelog\n* Mon Jun 17 2024 Nerox Team <team@nerox.example> - " << p.version << "-" << p.release
      << "\n- Generated.\n";
    return s.str();
}

// The process id keeps concurrent test processes apart. Calling this again with the same name in
// the same process wipes the earlier contents.
fs::path fresh_dir(const std::string& name) {
    fs::path dir = fs::temp_directory_path() / ("nerox-dnf-fixture-" + name + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// An existing rpmdb.sqlite marks the root as already initialised, so the initdb step runs only
// once per root.
void initdb_if_missing(const fs::path& root) {
    if (!fs::exists(root / "var/lib/rpm/rpmdb.sqlite"))
        run({rpmfixture, "initdb", root.string()});
}

} // namespace

// Writes metadata only. The Packages/ hrefs name files that are never created here. The packages
// attribute of each document equals packages.size().
void write_repo(const fs::path& dir, const std::vector<Pkg>& packages) {
    std::ostringstream primary, filelists, other;
    const std::string n = std::to_string(packages.size());
    primary << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metadata "
               "xmlns=\"http://linux.duke.edu/metadata/common\" "
               "xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\" packages=\""
            << n << "\">\n";
    filelists << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<filelists "
                 "xmlns=\"http://linux.duke.edu/metadata/filelists\" packages=\""
              << n << "\">\n";
    other << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<otherdata "
             "xmlns=\"http://linux.duke.edu/metadata/other\" "
             "packages=\""
          << n << "\">\n";
    for (const auto& p : packages) {
        const std::string id = pkgid(p);
        // The file name leaves out the epoch, unlike pkgid.
        const std::string file = p.name + "-" + p.version + "-" + p.release + "." + p.arch + ".rpm";
        primary << "<package type=\"rpm\"><name>" << xml(p.name) << "</name><arch>" << p.arch << "</arch>"
                << version_tag(p) << "<checksum type=\"sha256\" pkgid=\"YES\">" << id
                << "</checksum><summary>Generated " << xml(p.name)
                << "</summary><description>Generated.</description>"
                << "<packager/><url/><time file=\"1718582400\" build=\"1718582400\"/>"
                << "<size package=\"1024\" installed=\"2048\" archive=\"2300\"/><location href=\"Packages/"
                << xml(file)
                << "\"/><format><rpm:license>MIT</rpm:license><rpm:vendor/><rpm:group>Unspecified</rpm:group>"
                << "<rpm:buildhost>fixture</rpm:buildhost><rpm:sourcerpm>"
                << (p.arch == "src" ? "" : xml(p.name + "-" + p.version + "-" + p.release + ".src.rpm"))
                << "</rpm:sourcerpm><rpm:header-range start=\"0\" end=\"1\"/><rpm:provides><rpm:entry name=\""
                << xml(p.name) << "\" flags=\"EQ\" epoch=\"" << p.epoch << "\" ver=\"" << xml(p.version)
                << "\" rel=\"" << xml(p.release) << "\"/>";
        for (const auto& name : p.provides)
            primary << "<rpm:entry name=\"" << xml(name) << "\"/>";
        primary << "</rpm:provides>";
        // The obsoletes element is omitted entirely when the list is empty.
        if (!p.obsoletes.empty()) {
            primary << "<rpm:obsoletes>";
            for (const auto& name : p.obsoletes)
                primary << "<rpm:entry name=\"" << xml(name) << "\"/>";
            primary << "</rpm:obsoletes>";
        }
        for (const auto& f : p.files)
            primary << "<file>" << xml(f) << "</file>";
        primary << "</format></package>\n";

        filelists << "<package pkgid=\"" << id << "\" name=\"" << xml(p.name) << "\" arch=\"" << p.arch
                  << "\">" << version_tag(p);
        for (const auto& f : p.files)
            filelists << "<file>" << xml(f) << "</file>";
        filelists << "</package>\n";

        other << "<package pkgid=\"" << id << "\" name=\"" << xml(p.name) << "\" arch=\"" << p.arch << "\">"
              << version_tag(p) << "<changelog author=\"Nerox Team &lt;team@nerox.example&gt; - "
              << xml(p.version) << "-" << xml(p.release)
              << "\" date=\"1718582400\">- Generated.</changelog></package>\n";
    }
    primary << "</metadata>\n";
    filelists << "</filelists>\n";
    other << "</otherdata>\n";

    // File names contain content hashes, so leftovers from an earlier call would otherwise pile up
    // beside the new files.
    fs::remove_all(dir / "repodata");
    std::ostringstream repomd;
    repomd << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<repomd "
              "xmlns=\"http://linux.duke.edu/metadata/repo\" "
              "xmlns:rpm=\"http://linux.duke.edu/metadata/rpm\">\n<revision>1718582400</revision>\n";
    // The data is stored uncompressed. That is why checksum equals open-checksum and size equals
    // open-size.
    for (auto [type, data] : {std::pair{"primary", primary.str()}, std::pair{"filelists", filelists.str()},
                              std::pair{"other", other.str()}}) {
        const std::string sum = sha256(data);
        const std::string name = "repodata/" + sum + "-" + type + ".xml";
        write_file(dir / name, data);
        repomd << "<data type=\"" << type << "\"><checksum type=\"sha256\">" << sum
               << "</checksum><open-checksum type=\"sha256\">" << sum << "</open-checksum><location href=\""
               << name << "\"/><timestamp>1718582400</timestamp><size>" << data.size() << "</size><open-size>"
               << data.size() << "</open-size></data>\n";
    }
    repomd << "</repomd>\n";
    // repomd.xml is written after the data files it references.
    write_file(dir / "repodata/repomd.xml", repomd.str());
}

// Names are zero-padded to four digits. With prefix "p" and count 3, the names are p0000, p0001
// and p0002. Every other field keeps Pkg's defaults.
std::vector<Pkg> numbered(const std::string& prefix, std::size_t count, const std::string& version) {
    std::vector<Pkg> out;
    for (std::size_t i = 0; i < count; ++i) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%04zu", i);
        Pkg p;
        p.name = prefix + suffix;
        p.version = version;
        out.push_back(p);
    }
    return out;
}

// The database is initialised even when the list is empty. All specs go to one helper call, so
// everything installs in a single transaction. If run throws, the specs directory is left behind.
void install(const fs::path& root, const std::vector<Pkg>& packages) {
    initdb_if_missing(root);
    if (packages.empty())
        return;
    fs::path specs = fresh_dir("specs");
    std::vector<std::string> argv = {rpmfixture, "install", rpm_cache, root.string()};
    for (const auto& p : packages) {
        fs::path spec = specs / (p.name + ".spec");
        write_file(spec, spec_of(p));
        argv.push_back(spec.string());
    }
    run(argv);
    fs::remove_all(specs);
}

// The cache is keyed by count. For count 3, gen-0000 is the main package and gen-0001 and gen-0002
// are sub-packages. Counts 0 and 1 both yield only gen-0000.
fs::path generated_rpmdb(std::size_t count) {
    fs::path cache = fs::path(NEROX_BUILD_DIR) / "dnf-fixtures" / ("rpmdb-" + std::to_string(count));
    if (fs::exists(cache / "rpmdb.sqlite"))
        return cache;
    // One spec: the main package and count - 1 sub-packages, so that rpmbuild runs once.
    std::ostringstream s;
    s << "Name: gen-0000\nVersion: 1.0\nRelease: 1\nSummary: Generated\nLicense: MIT\nBuildArch: noarch\n\n"
         "%description\nGenerated.\n\n%files\n\n";
    for (std::size_t i = 1; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "gen-%04zu", i);
        s << "%package -n " << name << "\nSummary: Generated\n%description -n " << name
          << "\nGenerated.\n%files -n " << name << "\n\n";
    }
    fs::path work = fresh_dir("rpmdb-" + std::to_string(count));
    write_file(work / "gen.spec", s.str());
    fs::path root = work / "root";
    run({rpmfixture, "initdb", root.string()});
    // The spec's packages, built (or found in the cache), installed in one transaction.
    gchar* out = nullptr;
    gint status = 0;
    std::vector<std::string> build = {rpmfixture, "build", rpm_cache, (work / "gen.spec").string()};
    std::vector<char*> cargv;
    for (auto& a : build)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (!g_spawn_sync(nullptr, cargv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr,
                      &status, nullptr) ||
        !g_spawn_check_wait_status(status, nullptr))
        throw std::runtime_error("building the generated packages failed");
    std::vector<std::string> argv = {rpmfixture, "install", rpm_cache, root.string()};
    // The output is copied into the stream before the GLib buffer is freed.
    std::istringstream lines(out);
    g_free(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            argv.push_back(line);
    run(argv);
    fs::create_directories(cache.parent_path());
    // The database is copied to a per-process staging path and then renamed into place. This way
    // the cache path never holds a partial copy.
    fs::path staged = cache.string() + ".tmp-" + std::to_string(getpid());
    fs::remove_all(staged);
    fs::copy(root / "var/lib/rpm", staged, fs::copy_options::recursive);
    std::error_code ec;
    fs::rename(staged, cache, ec);
    if (ec) // made by another test at the same time
        fs::remove_all(staged);
    // The work directory is removed only when every step succeeded.
    fs::remove_all(work);
    return cache;
}

// Replaces the root's database directory with a fresh recursive copy of the contents of rpmdb.
// Earlier contents are discarded.
void use_rpmdb(const fs::path& root, const fs::path& rpmdb) {
    fs::path target = root / "var/lib/rpm";
    fs::remove_all(target);
    fs::create_directories(target);
    fs::copy(rpmdb, target, fs::copy_options::recursive);
}

// Throws instead of returning an empty URL when the variable is unset.
std::string http_url() {
    const char* url = std::getenv("TESTBED_HTTP_URL");
    if (!url)
        throw std::runtime_error("TESTBED_HTTP_URL is not set: run inside the test bed with --http");
    return url;
}

// Throws when the variable is unset. Otherwise returns the http/repos directory below TESTBED_DIR.
fs::path repos_dir() {
    const char* dir = std::getenv("TESTBED_DIR");
    if (!dir)
        throw std::runtime_error("TESTBED_DIR is not set: run inside the test bed");
    return fs::path(dir) / "http/repos";
}

// The copy gives writable char* arguments for g_spawn_sync.
void run(const std::vector<std::string>& argv) {
    std::vector<std::string> copy = argv;
    std::vector<char*> cargv;
    for (auto& a : copy)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    gchar* err = nullptr;
    gint status = 0;
    GError* e = nullptr;
    // stdout is discarded and stderr is captured. A spawn failure throws with the GError message.
    // A nonzero or abnormal exit throws with the program, its first argument and the captured
    // stderr.
    if (!g_spawn_sync(nullptr, cargv.data(), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, nullptr,
                      &err, &status, &e)) {
        std::string why = e->message;
        g_error_free(e);
        throw std::runtime_error("cannot run " + argv[0] + ": " + why);
    }
    std::string errors = err ? err : "";
    g_free(err);
    if (!g_spawn_check_wait_status(status, nullptr))
        throw std::runtime_error(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed: " + errors);
}

} // namespace dnf_fixture
