#pragma once

// Package fixtures for the tests of the package-manager adapter and the package layer:
// repositories whose metadata is written directly (any number of packages, source packages,
// provides, obsoletes, files), and installed packages built from generated spec files into an
// RPM database (cached in the build folder).

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace dnf_fixture {

struct Pkg {
    std::string name;
    std::string version = "1.0";
    std::string release = "1";
    std::string arch = "noarch";
    unsigned epoch = 0;
    std::vector<std::string> provides;  // besides the package's own name
    std::vector<std::string> obsoletes; // unversioned
    std::vector<std::string> files;
};

// Writes repodata/ (primary, filelists, other and repomd.xml) for the packages into dir.
void write_repo(const std::filesystem::path& dir, const std::vector<Pkg>& packages);

// `count` packages named prefix + "0000", prefix + "0001", ... in version 1.0-1.
std::vector<Pkg> numbered(const std::string& prefix, std::size_t count, const std::string& version = "1.0");

// Installs the packages (noarch, only the files given) into root's RPM database at /var/lib/rpm,
// creating the database when missing (also for no package). The packages are built from spec files and cached
// in the build folder's test-bed cache.
void install(const std::filesystem::path& root, const std::vector<Pkg>& packages);

// An RPM database (the folder that holds rpmdb.sqlite) with `count` installed packages named
// "gen-0000" ... , made once and kept in the build folder.
std::filesystem::path generated_rpmdb(std::size_t count);

// Replaces root's RPM database by a copy of `rpmdb` (a folder from generated_rpmdb).
void use_rpmdb(const std::filesystem::path& root, const std::filesystem::path& rpmdb);

// The address of the test bed's plain HTTP server and its repository folder: a folder written
// below repos_dir() as NAME is served at http_url() + "/repos/NAME/".
std::string http_url();
std::filesystem::path repos_dir();

// Runs a program and fails the calling test's process when it does not exit with status 0.
void run(const std::vector<std::string>& argv);

} // namespace dnf_fixture
