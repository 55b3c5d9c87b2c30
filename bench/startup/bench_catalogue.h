#pragma once

// The generated world of the start-up benchmark: a catalogue export of applications spread over a
// few groups and subgroups, one small picture per application, and the package repository whose
// packages the applications name.

#include <cstddef>
#include <filesystem>
#include <string>

namespace bench_catalogue {

struct Sizes {
    std::size_t apps = 2000;
    std::size_t packages = 5000;
};

// The repository's id, and its folder under the served folder.
inline constexpr const char* REPO_ID = "bench";
inline constexpr const char* REPO_DIR = "repo";

// Name of the package with this number (the repository holds numbers 0 .. packages - 1).
std::string package_name(std::size_t number);

// Writes into `dir`: "catalogue.json" (the export, pictures at "@TESTBED_URL@/files/icons/ID.svg"),
// "files/icons/ID.svg" for every application, and the repository's metadata under
// "files/repo/". Serve "files" as the test bed's "/files/". An existing `dir` is emptied first.
void generate(const std::filesystem::path& dir, const Sizes& sizes);

} // namespace bench_catalogue
