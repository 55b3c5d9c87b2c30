#pragma once

// One repository definition as the package layer reads it from a ".repo" file or adds it for a
// partner, before any package-manager object exists: mirrors can be reduced and credentials
// masked before metadata is loaded.

#include <string>
#include <utility>
#include <vector>

namespace nerox::dnf {

struct RepoConfig {
    std::string id;
    std::string name;
    std::vector<std::string> baseurl; // base addresses, in the order given
    std::string mirrorlist;           // empty when none
    std::string metalink;             // empty when none
    bool enabled = true;
    bool gpgcheck = false;
    bool skip_if_unavailable = true;
    std::vector<std::string> excludepkgs;
    std::string username; // basic authentication, empty when none
    std::string password;
    std::string source_file; // the ".repo" file it came from, empty for partner repositories
    // Every other option of the definition (priority, cost, sslverify, proxy, ...), with variables
    // substituted, in file order; handed to the package manager as written.
    std::vector<std::pair<std::string, std::string>> options;
};

} // namespace nerox::dnf
