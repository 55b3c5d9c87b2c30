#pragma once

// Preset option sets of four package-manager commands. Each set is one process-wide record whose
// fields are read and written in place by the package layer; nothing restores the first values.

#include <nlohmann/ordered_map.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace cmdpresets {

using List = std::vector<std::string>;
// Keeps its keys in the order they were first given: repositories are added in that order.
using TextMap = nlohmann::ordered_map<std::string, std::string>;

// The fields every command shares. "Absent" options are empty optionals.
struct CommandOptions {
    std::string command;
    std::string releasever = "8.0";
    TextMap repofrompath; // repository id -> base address

    List advisory, bugzilla, cves, disable_excludes, disableplugin, enableplugin, excludepkgs, repo;
    std::vector<std::pair<std::string, std::string>> repos_ed; // repository pattern, "enable"/"disable"
    List setopts, severity;

    bool bugfix = false, downloadonly = false, enhancement = false, freshest_metadata = false, help = false,
         newpackage = false, security = false, set_disabled = false, set_enabled = false;

    std::optional<bool> allowerasing, assumeno, assumeyes, best, cacheonly, clean_requirements_on_remove;
    std::optional<std::string> color, comment, config_file_path;
    std::optional<int> debuglevel;
    std::optional<bool> debugsolver;
    std::optional<std::string> destdir;
    std::optional<int> errorlevel;
    std::optional<bool> gpgcheck;
    std::optional<std::string> installroot, ip_resolve;
    std::optional<bool> obsoletes, plugins, quiet;
    std::optional<std::string> rpmverbosity;
    std::optional<bool> showdupesfromrepos, skip_broken;
    std::optional<int> sleeptime;
    std::optional<std::string> tsflags;
    std::optional<bool> verbose, version;
};

// The repository query ("repoquery").
struct QueryOptions : CommandOptions {
    std::string queryformat = "%{name}-%{epoch}:%{version}-%{release}.%{arch}";
    bool querychangelogs = true;
    bool queryfilelist = true;

    List arches, key, whatconflicts, whatdepends, whatenhances, whatobsoletes, whatprovides, whatrecommends,
        whatrequires, whatsuggests, whatsupplements;

    bool alldeps = false, available = false, deplist = false, disable_modular_filtering = false,
         exactdeps = false, groupmember = false, location = false, queryall = false, queryinfo = false,
         querysourcerpm = false, querytags = false, recent = false, recursive = false, resolve = false,
         show_duplicates = false, srpm = false, tree = false;

    std::optional<List> file;
    std::optional<std::string> packageatr;
    std::optional<int> latest_limit;
    std::optional<std::string> list;
    std::optional<std::string> pkgfilter;
};

struct InstallOptions : CommandOptions {
    List filenames, grp_specs, pkg_specs;
    std::optional<std::string> package;
};

struct RemoveOptions : CommandOptions {
    List filenames, grp_specs, pkg_specs;
    bool duplicated = false, oldinstallonly = false;
    std::optional<List> packages;
};

struct UpdateOptions : CommandOptions {
    List filenames, grp_specs, pkg_specs;
    std::optional<List> packages;
};

// Made by load(), in this order, and alive for the rest of the process.
extern QueryOptions opts_changelogs;
extern InstallOptions opts_install;
extern RemoveOptions opts_remove;
extern UpdateOptions opts_update;

// Makes the four sets once per process; later calls do nothing.
void load();

} // namespace cmdpresets
