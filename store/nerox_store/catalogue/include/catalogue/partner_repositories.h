#pragma once

// The partner repositories of the catalogue's partner applications.

#include "catalogue/catalogue_record.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nerox_store {

// Partner repository id ("REPO_ID" and "_") to base address, in the order the ids first occur.
using PartnerRepositories = std::vector<std::pair<std::string, std::string>>;

// The text with every byte outside RFC 3986's unreserved characters percent-encoded, so that it
// stands in the user information of an address as one user name or password.
std::string encode_user_information(std::string_view text);

// The base address of a partner record's repository: "BASEURL" unchanged, unless "USERNAME" and
// "PASSWORD" are both given; then the credentials, each percent-encoded, take the place of the
// piece between the first and the second "/": scheme "//" user ":" password "@" and the rest.
// The record must carry "REPO_ID", "BASEURL", "RELEASE_PACKAGE", "USERNAME" and "PASSWORD".
std::string partner_address(const Json& record);

// The partner repositories of the partner records, a later record of the same "REPO_ID" giving
// the address and the first keeping the place.
PartnerRepositories partner_repositories(const CatalogueMap& partners);

} // namespace nerox_store
