#pragma once

// Readers of INI-style files (package-manager configuration, repository files, desktop entries).
// Each call reads its file anew; all four are wrapped with `log`. Failures of the reading rules
// are nerox::ini::IniError.

#include <optional>
#include <string>
#include <vector>

namespace pkgbridge {

// The value of `setting` in `section` (strict reading). A file that cannot be opened reads as
// empty. None when the section lacks the key, "" when its "%" references cannot be expanded;
// fails when the section does not exist (a KeyError naming it) or the text breaks the rules.
std::optional<std::string> get_artibute(const std::string& path, const std::string& section,
                                        const std::string& setting);

// The section names in the order of their first header; none for a file that cannot be opened.
std::vector<std::string> get_sections(const std::string& path);

// As get_artibute, for a desktop entry: every "%" followed by an ASCII letter is removed with
// that letter first, and the reading is not strict. A file that cannot be opened fails.
std::optional<std::string> get_artibute_from_desktop(const std::string& path, const std::string& section,
                                                     const std::string& setting);

// The non-empty values of `setting` in the sections whose "enabled" value is "1", or whose
// "enabled" value cannot be expanded, joined with single blanks; "" when there are none.
std::string get_atr_from_all_sections(const std::string& path, const std::string& setting);

} // namespace pkgbridge
