#pragma once

// The catalogue download: the export, its copy, the partner repositories, the release and
// availability filter, the groups, the icon passes and the partner file.

#include "catalogue/partner_repositories.h"

#include <chrono>
#include <string>

namespace nerox_store {

inline constexpr std::chrono::seconds CATALOGUE_TIMEOUT{100};

// "https://" CATALOGUE_SERVER "/product/repositoriy2/API/export_v2/".
std::string export_address();

// Loads the catalogue, blocking: makes "~/.nerox_store/icons"; fetches the export and writes its
// copy "nerox_store.json"; reads the copy back, separates the partner applications, rebuilds the
// package-manager base with their repositories, keeps the ordinary applications offered for this
// release whose packages the base offers or that name a group, builds the groups and subgroups,
// runs the icon pass for the ordinary and then for the partner applications, and writes
// "apps_partner.json". A failure of the request ends the store with an "Internet error"
// notification, any other failure of the download or of the processing with an "Error" one:
// after the lines on standard output, the loading screen is stopped and the process ends with
// status 255 (a nerox::Exit). Logged with `log_store`; a failure that leaves it (making the
// folders, or a notification that cannot be shown) reaches the caller.
void init_ALL_data();

} // namespace nerox_store
