#pragma once

// The catalogue export as the store reads it, the catalogue record, and the per-user cache folder.

#include "pkgbridge/lists.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace nerox_store {

using Json = nlohmann::ordered_json;

// One application of the catalogue: the JSON object the export delivered, every member kept with
// its value and in its place. Shared by every map and list that holds it (the package layer's
// installed list among them), so that the rewrite of its "PICTURE" shows wherever it stands.
using CatalogueRecord = pkgbridge::CatalogueRecord;

// Application id to record, in catalogue order. Copying the map shares its records.
using CatalogueMap = pkgbridge::CatalogueMap;

// Group name (a section's "NAME") to the records of the group, and to its subgroup names (the
// "SECTION_NAME" values as the records give them), in catalogue order.
using GroupMap = nlohmann::ordered_map<std::string, std::vector<CatalogueRecord>>;
using SubgroupMap = nlohmann::ordered_map<std::string, std::vector<Json>>;

inline constexpr std::string_view EXPORT_PATH = "/product/repositoriy2/API/export_v2/";
inline constexpr std::string_view RELEASE_MARKER = "8.0";
inline constexpr std::string_view PARTNER_MARKER = "Y";
inline constexpr std::string_view PACKAGE_SEPARATOR = ", ";

// "~/.nerox_store/", and a file or folder in it: the home folder followed by "/.nerox_store/" and
// the name.
std::string cache_dir();
std::string cache_path(std::string_view name);

// The member `key` of a JSON object. A missing member fails (KeyError); a value that is no
// object fails (TypeError).
const Json& member(const Json& object, std::string_view key);

// The text a value holds; any other value fails (TypeError) naming `what`.
const std::string& text_of(const Json& value, std::string_view what);

// Whether a value counts as given: not null, and not an empty text, array or object, false or 0.
bool is_set(const Json& value);

// Whether a "VERSION" value offers the application for this release: the marker inside a text,
// or an element of an array equal to it (a member name of an object). Null and numbers fail
// (TypeError).
bool offered_for_release(const Json& version);

// Whether the record is a partner application: "PARTNER_APP" is exactly "Y". A record without
// the member fails (KeyError).
bool is_partner(const Json& record);

// The package names of a "PACKAGE" text: the text without white space at both ends, split at
// every ", ", each piece without white space at both ends. An empty text gives one empty name.
std::vector<std::string> package_names(const Json& package);

// The icon file name of a "PICTURE" address: what follows its last "/" (the whole address without
// one), unchanged: a query part stays, an address ending in "/" gives the empty name.
std::string icon_file_name(std::string_view picture);

// The records of an export's "ELEMENTS" object, each its own shared copy of the member's value,
// in member order. Anything but an object fails (TypeError).
CatalogueMap records_of(const Json& elements);

// The map as one JSON object, id to record, in map order.
Json to_json(const CatalogueMap& apps);

} // namespace nerox_store
