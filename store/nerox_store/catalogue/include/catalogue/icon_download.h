#pragma once

// The icon pass of the catalogue download and the cache files it writes.

#include "catalogue/catalogue_record.h"

#include <cstddef>

namespace nerox_store {

// Icon downloads under way at once, at most.
inline constexpr std::size_t ICON_DOWNLOADS_AT_ONCE = 6;

// Groups the records of `edata` that are offered for this release into `groups` (under their
// "SECTION_PARENT_NAME"), points the "PICTURE" of each at its local icon "~/.nerox_store/icons/NAME"
// and downloads the icons that are not there yet, at most six at a time, on the calling thread.
// Every record is grouped and rewritten before any download ends. An icon is written only from a
// complete answer with status 200. For the ordinary applications (`partners` false) it then has
// the package layer refresh its installed and update lists and writes groups.json (the groups
// that have applications), subgroups.json (the names the group's applications bear, for those
// groups) and apps.json (`edata`), owner-only. The first failure ends the call: its text is
// printed on standard output, and no cache file is written after it. No ordinary failure leaves
// the call.
void download_files_from_report(CatalogueMap& edata, GroupMap& groups, SubgroupMap& subgroups, bool partners);

} // namespace nerox_store
