#include "pkgbridge/readers.h"

#include "nerox/ini.h"
#include "pkgbridge/log.h"

namespace pkgbridge {

namespace {

// The reader's value, or "" when expanding its "%" references fails.
std::optional<std::string> value_or_empty(const nerox::ini::Reader& reader, const std::string& section,
                                          const std::string& setting) {
    try {
        return reader.get(section, setting);
    } catch (const nerox::ini::InterpolationError&) {
        return std::string();
    }
}

// A strict reader of the file; a file that cannot be opened reads as empty.
nerox::ini::Reader read_strict(const std::string& path) {
    nerox::ini::Reader reader(true);
    reader.read_file(path);
    return reader;
}

// Removes "%" with the ASCII letter after it, left to right; what a removal joins is not looked
// at again.
std::string without_field_codes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char next = i + 1 < text.size() ? text[i + 1] : '\0';
        if (text[i] == '%' && ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z'))) {
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

} // namespace

std::optional<std::string> get_artibute(const std::string& path, const std::string& section,
                                        const std::string& setting) {
    return log(
        "get_artibute", [&] { return value_or_empty(read_strict(path), section, setting); }, path, section,
        setting);
}

std::vector<std::string> get_sections(const std::string& path) {
    return log(
        "get_sections", [&] { return read_strict(path).sections(); }, path);
}

std::optional<std::string> get_artibute_from_desktop(const std::string& path, const std::string& section,
                                                     const std::string& setting) {
    return log(
        "get_artibute_from_desktop",
        [&] {
            nerox::ini::Reader reader(false);
            reader.read_string(without_field_codes(nerox::ini::read_text(path)), "<string>");
            return value_or_empty(reader, section, setting);
        },
        path, section, setting);
}

std::string get_atr_from_all_sections(const std::string& path, const std::string& setting) {
    return log(
        "get_atr_from_all_sections",
        [&] {
            const nerox::ini::Reader reader = read_strict(path);
            std::string collected;
            for (const auto& section : reader.sections()) {
                bool take = false;
                try {
                    take = reader.get(section, "enabled") == "1";
                } catch (const nerox::ini::InterpolationError&) {
                    // An "enabled" value that cannot be read does not keep the section out.
                    take = true;
                }
                if (!take)
                    continue;
                const auto value = reader.get(section, setting);
                if (!value || value->empty())
                    continue;
                if (!collected.empty())
                    collected += ' ';
                collected += *value;
            }
            return collected;
        },
        path, setting);
}

} // namespace pkgbridge
