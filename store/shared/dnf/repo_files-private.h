#pragma once

// Reading repository definitions from the package manager's configuration files, with its own
// parser and option rules.

#include "nerox/dnf/base.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nerox::dnf::detail {

struct RepoDefinition {
    RepoConfig config;
    std::optional<long> metadata_expire; // when the file gives one
};

using Warn = std::function<void(const std::string& text)>;

// The repository sections of one file (every section but "main"), with conf's substitutions in
// ids and values. Fails (ConfigError) when the file cannot be read or parsed; a section with a bad
// id is skipped with a warning, an invalid option value is dropped with a warning.
std::vector<RepoDefinition> read_repo_file(const std::string& path, const Conf& conf, const Options& options,
                                           const Warn& warn);

// The "*.repo" files of the folders (target-system paths, taken under the test root), sorted by
// their path without the suffix, compared folder by folder.
std::vector<std::string> list_repo_files(const std::vector<std::string>& folders);

// "$name" and "${name}" replaced by conf's substitutions.
std::string substitute(const std::string& text, const Conf& conf);

} // namespace nerox::dnf::detail
