#pragma once

// Building the process's package-manager base (constants::base_dnf) and forgetting the
// package-manager library's state.

#include "cmdpresets/cmdpresets.h"
#include "nerox/dnf/base.h"

namespace pkgbridge {

// Builds a new base and puts it into constants::base_dnf before anything else: the layer's fixed
// configuration, the excludes of "/etc/dnf/dnf.conf" and of the ".repo" files, the repository
// definitions, with `with_partners` the partner repositories of `repofrompath` (id -> base
// address), every enabled repository reduced to its fastest mirror, their metadata loaded (at
// most four at a time), and the sack filled with the installed and the available packages.
// Prints its progress on standard output and logs it. A repository that fails to load is
// reported and left out; any other failure is reported and raised again, and base_dnf then holds
// the unfinished base. Logged with `log`; the first form records no argument, the second records
// both as keywords.
void recreate_dnf_base_query();
void recreate_dnf_base_query(bool with_partners, const cmdpresets::TextMap& repofrompath);

// Makes the next use of the package-manager library start from a fresh state: the names of the
// loaded modules whose name contains "dnf" are collected, and when there are any, the adapter's
// process-wide state (library set-up, detected architectures, log routing) is forgotten.
// base_dnf is not touched. Logged with `log`.
void unload_dnf();

// The options of a preset option set that configure a base and its repository definitions.
nerox::dnf::Options base_options(const cmdpresets::CommandOptions& preset);

// The exclude list of the exclude text: none without a text; else the text without white space at
// both ends, split at every single blank (so "" gives one empty item).
std::vector<std::string> split_excludes(const std::optional<std::string>& vals);

} // namespace pkgbridge
