#pragma once

// The package-manager access layer: its load, its process-wide state and its package checks.

#include "nerox/dnf/query.h"
#include "nerox/process.h"

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pkgbridge {

// Loads the layer once per process, in this order: the shared state of the main-window module,
// the message catalogue, the log folder and files, the two loggers, the state below, the preset
// option sets, the user and the user's cache folder. Later calls do nothing. A failure reaches
// the caller.
void load();

// One application of the catalogue, shared with the map it came from.
using CatalogueRecord = std::shared_ptr<nlohmann::ordered_json>;

// The catalogue applications found installed. Worker threads append to it while others read it,
// so every access takes its mutex and no reference into the list leaves it.
class InstalledList {
public:
    void append(CatalogueRecord record);
    void clear();
    std::vector<CatalogueRecord> snapshot() const;
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<CatalogueRecord> records_;
};

// A list of packages. The update list is replaced as a whole by each listing, so that whoever
// holds an earlier list keeps its contents.
using PackageList = std::vector<nerox::dnf::Package>;

// The state the load makes. `who` is USER (none when unset); `base_cache` is the user's
// package-manager cache folder, "/var/tmp/nerox-dnf/" + who + "-cache" on the target system;
// `setfacl` holds the access-control run when the load made that folder.
extern bool use_refresh;
extern InstalledList installed_list;
extern std::shared_ptr<const PackageList> updates_list;
extern std::optional<std::string> who;
extern std::string base_cache;
extern std::optional<nerox::Captured> setfacl;

// Whether a package of exactly this name (letter case counts) is installed: a walk of every
// header of the root's RPM database. An error of the database prints "Error accessing RPM
// database: ..." and gives false. Wrapped with `log`.
bool is_rpm_package_installed(const std::string& package_name);

// Whether an enabled repository of the current base has this id. Fails when no base is built.
bool repo_is_enabled(const std::string& repo_id);

} // namespace pkgbridge
