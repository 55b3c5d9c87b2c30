#pragma once

// Process-wide matters of the package-manager libraries: where their log records go, and the
// adapter's own once-per-process state.

#include "nerox/logging.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace nerox::dnf {

// Receives a record of libdnf ("libdnf"), librepo ("librepo") or of the adapter itself ("nerox-dnf":
// repository definitions skipped) at the level GLib gave it. Called on whatever thread logged,
// also on the workers of load_repos.
using LibraryLogSink =
    std::function<void(logging::Level level, std::string_view domain, std::string_view message)>;

// Routes these GLib log domains to `sink`, replacing an earlier sink; without a sink
// their records are dropped. GLib's default handler would print their warnings on standard error.
void route_library_logs(LibraryLogSink sink);

// Forgets the adapter's process-wide state (the one-time library set-up, the detected
// architectures, the log routing), so that the next base starts as in a new process. Bases,
// sacks and queries that exist stay usable.
void reset_library_state();

// The file names of the shared objects loaded into the process whose name contains `fragment`.
std::vector<std::string> loaded_modules(std::string_view fragment);

} // namespace nerox::dnf
