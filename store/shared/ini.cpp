#include "nerox/ini.h"

#include "nerox/repr.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <glib.h>
#include <set>
#include <unistd.h>

namespace nerox::ini {

namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";
constexpr int MAX_DEPTH = 10;

std::string_view strip(std::string_view text) {
    std::size_t start = text.find_first_not_of(BLANKS);
    if (start == std::string_view::npos)
        return {};
    return text.substr(start, text.find_last_not_of(BLANKS) - start + 1);
}

std::string_view rstrip(std::string_view text) {
    std::size_t end = text.find_last_not_of(BLANKS);
    return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

std::string lower(std::string_view text) {
    g_autofree char* down = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    return down;
}

std::string line_number(std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%2zu", n);
    return buf;
}

void require_utf8(std::string_view text) {
    const char* end = nullptr;
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), &end))
        return;
    std::size_t at = static_cast<std::size_t>(end - text.data());
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[at]));
    throw IniError("UnicodeDecodeError", std::string("'utf-8' codec can't decode byte ") + byte +
                                             " in position " + std::to_string(at) + ": invalid utf-8");
}

std::string universal_newlines(std::string data) {
    std::string out;
    out.reserve(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r') {
            out += '\n';
            if (i + 1 < data.size() && data[i + 1] == '\n')
                ++i;
        } else {
            out += data[i];
        }
    }
    return out;
}

// The whole content, or the errno of the first failure.
std::optional<std::string> read_bytes(const std::string& path, int& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i)
            out += '\n';
        out += lines[i];
    }
    return std::string(rstrip(out));
}

} // namespace

std::string read_text(const std::string& path) {
    int error = 0;
    auto data = read_bytes(path, error);
    if (!data)
        throw_os_error(error, path);
    require_utf8(*data);
    return universal_newlines(std::move(*data));
}

const Reader::Entry* Reader::Section::find(std::string_view key) const {
    for (const auto& e : entries)
        if (e.key == key)
            return &e;
    return nullptr;
}

Reader::Entry* Reader::Section::find(std::string_view key) {
    return const_cast<Entry*>(std::as_const(*this).find(key));
}

Reader::Section* Reader::find_section(std::string_view name) {
    for (auto& s : sections_)
        if (s.name == name)
            return &s;
    return nullptr;
}

bool Reader::read_file(const std::string& path) {
    int error = 0;
    auto data = read_bytes(path, error);
    if (!data)
        return false;
    require_utf8(*data);
    read_string(universal_newlines(std::move(*data)), path);
    return true;
}

void Reader::read_string(std::string_view text, std::string_view source) {
    require_utf8(text);
    // What this one read has added: a second header or key of these is a duplicate in strict mode.
    std::set<std::string> sections_added;
    std::set<std::pair<std::string, std::string>> keys_added;
    Section* current = nullptr;
    std::optional<std::string> key; // the key that continuation lines extend
    std::size_t indent_level = 0;
    std::string bad_lines;

    std::size_t number = 0;
    for (std::size_t begin = 0; begin < text.size();) {
        std::size_t end = text.find('\n', begin);
        std::string_view line =
            text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
        begin = end == std::string_view::npos ? text.size() : end + 1;
        ++number;

        std::string_view value = strip(line);
        const bool comment = value.starts_with('#') || value.starts_with(';');
        if (comment || value.empty()) {
            // A blank line may stand inside a value; a comment line never becomes part of one.
            if (!comment && current && key && !key->empty())
                current->find(*key)->lines.emplace_back();
            continue;
        }
        const std::size_t indent = line.find_first_not_of(BLANKS);
        if (current && key && !key->empty() && indent > indent_level) {
            current->find(*key)->lines.emplace_back(value);
            continue;
        }
        indent_level = indent;

        std::size_t close = value.rfind(']');
        if (value.starts_with('[') && close != std::string_view::npos && close >= 2) {
            std::string name(value.substr(1, close - 1));
            if (Section* existing = find_section(name)) {
                if (strict_ && sections_added.count(name))
                    throw IniError("DuplicateSectionError", "While reading from " + repr(source) + " [line " +
                                                                line_number(number) + "]: section " +
                                                                repr(name) + " already exists");
                current = existing;
            } else {
                sections_.push_back(Section{name, {}});
                current = &sections_.back();
            }
            sections_added.insert(name);
            key.reset();
            continue;
        }
        if (!current)
            throw IniError("MissingSectionHeaderError",
                           "File contains no section headers.\nfile: " + repr(source) +
                               ", line: " + std::to_string(number) + "\n" + repr(line));
        std::size_t eq = value.find('=');
        if (eq == std::string_view::npos || rstrip(value.substr(0, eq)).empty()) {
            bad_lines += "\n\t[line " + line_number(number) + "]: " + repr(line);
            if (eq != std::string_view::npos)
                key = std::string();
            continue;
        }
        std::string name = lower(rstrip(value.substr(0, eq)));
        if (strict_ && keys_added.count({current->name, name}))
            throw IniError("DuplicateOptionError", "While reading from " + repr(source) + " [line " +
                                                       line_number(number) + "]: option " + repr(name) +
                                                       " in section " + repr(current->name) +
                                                       " already exists");
        keys_added.insert({current->name, name});
        std::string first(strip(value.substr(eq + 1)));
        if (Entry* existing = current->find(name))
            existing->lines = {std::move(first)};
        else
            current->entries.push_back(Entry{name, {std::move(first)}});
        key = name;
    }
    // Values are kept line by line while reading so that later lines can extend them.
    for (auto& s : sections_)
        for (auto& e : s.entries)
            if (e.lines.size() != 1 || e.lines[0] != rstrip(e.lines[0]))
                e.lines = {joined(e.lines)};
    if (!bad_lines.empty())
        throw IniError("ParsingError", "Source contains parsing errors: " + repr(source) + bad_lines);
}

std::vector<std::string> Reader::sections() const {
    std::vector<std::string> names;
    for (const auto& s : sections_)
        names.push_back(s.name);
    return names;
}

bool Reader::has_section(std::string_view name) const {
    for (const auto& s : sections_)
        if (s.name == name)
            return true;
    return false;
}

const Reader::Section& Reader::section(std::string_view name) const {
    for (const auto& s : sections_)
        if (s.name == name)
            return s;
    throw IniError("KeyError", repr(name));
}

std::optional<std::string> Reader::get(std::string_view section_name, std::string_view key) const {
    const Section& s = section(section_name);
    const std::string name = lower(key);
    const Entry* e = s.find(name);
    if (!e)
        return std::nullopt;
    const std::string& raw = e->lines.front();
    std::string out;
    expand(s, name, raw, raw, out, 1);
    return out;
}

void Reader::expand(const Section& s, std::string_view key, std::string_view raw, std::string_view rest,
                    std::string& out, int depth) const {
    if (depth > MAX_DEPTH)
        throw InterpolationError("InterpolationDepthError",
                                 "Recursion limit exceeded in value substitution: option " + repr(key) +
                                     " in section " + repr(s.name) +
                                     " contains an interpolation key which cannot be substituted in " +
                                     std::to_string(MAX_DEPTH) + " steps. Raw value: " + repr(raw));
    while (!rest.empty()) {
        std::size_t p = rest.find('%');
        if (p == std::string_view::npos) {
            out += rest;
            return;
        }
        out += rest.substr(0, p);
        rest.remove_prefix(p);
        if (rest.substr(1, 1) == "%") {
            out += '%';
            rest.remove_prefix(2);
        } else if (rest.substr(1, 1) == "(") {
            std::size_t close = rest.find(')', 2);
            if (close == std::string_view::npos || close == 2 || rest.substr(close + 1, 1) != "s")
                throw InterpolationError("InterpolationSyntaxError",
                                         "bad interpolation variable reference " + repr(rest));
            std::string name = lower(rest.substr(2, close - 2));
            rest.remove_prefix(close + 2);
            const Entry* e = s.find(name);
            if (!e)
                throw InterpolationError("InterpolationMissingOptionError",
                                         "Bad value substitution: option " + repr(key) + " in section " +
                                             repr(s.name) + " contains an interpolation key " + repr(name) +
                                             " which is not a valid option name. Raw value: " + repr(raw));
            const std::string& value = e->lines.front();
            if (value.find('%') != std::string::npos)
                expand(s, key, raw, value, out, depth + 1);
            else
                out += value;
        } else {
            throw InterpolationError("InterpolationSyntaxError",
                                     "'%' must be followed by '%' or '(', found: " + repr(rest));
        }
    }
}

} // namespace nerox::ini
