#pragma once

// The text form of every JSON cache file of the store, and the owner-only writing of such a file.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nerox {

// UTF-8 with characters outside ASCII written as themselves, 4 blanks of indentation per level,
// every member and element on a line of its own, members in the order of their map, "{}" and "[]"
// for empty ones, no newline at the end. Fails (a JSON type error) on a text that is not UTF-8.
std::string cache_file_text(const nlohmann::ordered_json& value);

// Replaces the file at `path` with one holding `text`, readable and writable by its owner only
// (mode 0600, also where the old file was readable by others). The new file is written beside the
// old one and renamed over it, so readers never see a part of it and a failure leaves the old file
// untouched. A symbolic link at `path` is replaced, not followed. Fails with an OsError that names
// the path.
void write_private_file(const std::string& path, std::string_view text);

// write_private_file of cache_file_text. The text is made before the file is touched.
void write_cache_file(const std::string& path, const nlohmann::ordered_json& value);

} // namespace nerox
