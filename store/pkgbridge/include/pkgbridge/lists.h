#pragma once

// The lists of installed catalogue applications and of available updates.

#include "nerox/dnf/query.h"
#include "pkgbridge/pkgbridge.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pkgbridge {

// The catalogue applications by id, in the catalogue's order.
using CatalogueMap = nlohmann::ordered_map<std::string, CatalogueRecord>;

// The installed packages of the last create_installed_list, CHUNK_SIZE a chunk.
inline constexpr std::size_t CHUNK_SIZE = 500;
extern std::vector<std::vector<nerox::dnf::Package>> chunks;

// Starts one background worker that runs func_chunk(names, apps) in a pool thread and whose
// completion comes on the main loop of the calling thread. The worker library links against this
// layer (for its call logging), so this layer cannot link against it: the main-window module,
// which links both, sets this with use_bgworker() (pkgbridge/lists_worker.h) when it loads.
using StartWorker = void (*)(std::vector<std::string> names, std::shared_ptr<const CatalogueMap> apps);
extern StartWorker start_worker;

// Empties installed_list, then starts one worker per chunk of the installed packages, each with
// the names of its chunk's packages. Returns at once: nothing signals that the workers are done.
// Fails (RuntimeError) when no worker can be started. Logged with `log`.
void create_installed_list(const std::shared_ptr<const CatalogueMap>& apps);

// The workers' operation: appends to installed_list every application of `apps` (in map order)
// with a piece of its "PACKAGE" text, cut at every "," and kept exactly, equal to one of `names`.
// Fails on an application without a "PACKAGE" text, keeping what it appended before.
void func_chunk(const std::vector<std::string>& names, const std::shared_ptr<const CatalogueMap>& apps);

// Replaces updates_list by the packages of the update query, then appends those of the
// obsoletes query. Logged with `log`.
void create_updates_list();

} // namespace pkgbridge
