#pragma once

// The INI reader of the package layers. Its rules:
// - "[name]" starts the section "name" (compared exactly); a key line before the first section
//   header fails the read at once, comments and blank lines may stand there;
// - "key = value" sets a key of the current section; "=" is the only delimiter and the first one
//   splits the line; key and value are trimmed; keys compare without regard to letter case;
// - a line whose first non-blank character is "#" or ";" is a comment (also inside a value);
//   "#" and ";" after a value belong to the value;
// - a line indented deeper than its key line continues the value, joined with a line break; a
//   blank line between continuation lines stays in the value, trailing ones do not;
// - any other line fails the read, once the whole text has been read, naming every such line;
// - strict: a section header or a key within one section given twice fails the read; otherwise
//   the second header continues the section and a repeated key replaces its value;
// - reading a value expands "%%" to "%" and "%(key)s" to that key's value of the same section
//   (expanded in turn, at most 10 levels deep); any other "%" fails that one reading.
// Texts must be UTF-8.

#include "nerox/errors.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerox::ini {

// A text that breaks the reading rules, or a value whose "%" references cannot be expanded.
// Kinds: "MissingSectionHeaderError", "DuplicateSectionError", "DuplicateOptionError",
// "ParsingError", "UnicodeDecodeError", "InterpolationSyntaxError",
// "InterpolationMissingOptionError", "InterpolationDepthError". A missing section is a
// "KeyError" whose text is the section's name in quotes.
class IniError : public Error {
public:
    using Error::Error;
};

// The failure of expanding a value's "%" references.
class InterpolationError : public IniError {
public:
    using IniError::IniError;
};

// The text of a file, with "\r\n" and "\r" line ends turned into "\n". Fails with an OsError when
// the file cannot be opened or read, and with an IniError ("UnicodeDecodeError") when the text is
// not UTF-8.
std::string read_text(const std::string& path);

class Reader {
public:
    explicit Reader(bool strict = true) : strict_(strict) {}

    // Reads the file at path. A file that cannot be opened or read is skipped: false, and the
    // reader is unchanged. A text that breaks the rules fails.
    bool read_file(const std::string& path);
    // Reads a text; `source` names it in failure texts.
    void read_string(std::string_view text, std::string_view source = "<string>");

    // Section names in the order of their first header.
    std::vector<std::string> sections() const;
    bool has_section(std::string_view name) const;

    // The expanded value of key in section; none when the section has no such key. Fails with a
    // KeyError (IniError) when there is no such section, and with an InterpolationError when
    // expanding fails.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;

private:
    struct Entry {
        std::string key; // in lower case
        std::vector<std::string> lines;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
        const Entry* find(std::string_view key) const;
        Entry* find(std::string_view key);
    };

    const Section& section(std::string_view name) const;
    Section* find_section(std::string_view name);
    void expand(const Section& s, std::string_view key, std::string_view raw, std::string_view rest,
                std::string& out, int depth) const;

    bool strict_;
    std::vector<Section> sections_;
};

} // namespace nerox::ini
