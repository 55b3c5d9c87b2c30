#include "nerox/repr.h"

#include <cctype>

namespace nerox {

namespace {

constexpr std::string_view MASK = "***";

// Characters that end an address's authority (host part) inside a text: the path, query and
// fragment separators, white space, and the quotes and brackets that enclose an address in the
// record forms of texts, lists and maps.
bool ends_authority(char c) {
    return c == '/' || c == '?' || c == '#' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '`' ||
           c == '\\' || c == '[' || c == ']' || c == '{' || c == '}' ||
           std::isspace(static_cast<unsigned char>(c));
}

// "scheme://userinfo@host..." -> "scheme://***@host...". The user information runs to the last
// "@" of the authority, so a password holding an unescaped "@" is masked whole.
std::string mask_addresses(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
        const std::size_t sep = text.find("://", pos);
        if (sep == std::string_view::npos)
            break;
        const std::size_t start = sep + 3;
        std::size_t end = start;
        while (end < text.size() && !ends_authority(text[end]))
            ++end;
        const std::size_t at = text.substr(start, end - start).rfind('@');
        out.append(text.substr(pos, start - pos));
        if (at != std::string_view::npos) {
            out += MASK;
            out.append(text.substr(start + at, end - start - at));
        } else {
            out.append(text.substr(start, end - start));
        }
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool word_at(std::string_view text, std::size_t pos, std::string_view word) {
    if (pos + word.size() > text.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[pos + i])) != word[i])
            return false;
    return (pos == 0 || !is_word_char(text[pos - 1])) &&
           (pos + word.size() == text.size() || !is_word_char(text[pos + word.size()]));
}

// The end of a quoted value that starts at `open` (its opening quote), backslash escapes
// skipped; the text's end when the quote is never closed.
std::size_t closing_quote(std::string_view text, std::size_t open) {
    const char quote = text[open];
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == quote)
            return i;
    }
    return text.size();
}

// The value after a USERNAME or PASSWORD key (in any letter case, quoted or bare, followed by
// ":" or "="), in the forms of record maps, JSON texts and key files.
std::string mask_secret_values(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t key_len = 0;
        if (word_at(text, i, "USERNAME"))
            key_len = 8;
        else if (word_at(text, i, "PASSWORD"))
            key_len = 8;
        if (!key_len) {
            ++i;
            continue;
        }
        std::size_t j = i + key_len;
        if (j < text.size() && (text[j] == '\'' || text[j] == '"'))
            ++j;
        while (j < text.size() && text[j] == ' ')
            ++j;
        if (j >= text.size() || (text[j] != ':' && text[j] != '=')) {
            i += key_len;
            continue;
        }
        ++j;
        while (j < text.size() && text[j] == ' ')
            ++j;
        if (j >= text.size()) {
            i = j;
            continue;
        }
        std::size_t value_start, value_end;
        if (text[j] == '\'' || text[j] == '"') {
            value_start = j + 1;
            value_end = closing_quote(text, j);
        } else {
            value_start = j;
            value_end = j;
            while (value_end < text.size() && text[value_end] != ',' && text[value_end] != '}' &&
                   text[value_end] != ']' && text[value_end] != ')' && text[value_end] != ';' &&
                   !std::isspace(static_cast<unsigned char>(text[value_end])))
                ++value_end;
            // An absent value ("None", "null") holds no secret; it stays readable.
            const std::string_view bare = text.substr(value_start, value_end - value_start);
            if (bare.empty() || bare == "None" || bare == "null") {
                i = value_end;
                continue;
            }
        }
        out.append(text.substr(pos, value_start - pos));
        out += MASK;
        pos = i = value_end;
    }
    out.append(text.substr(pos));
    return out;
}

} // namespace

std::string mask_credentials(std::string_view text) {
    return mask_secret_values(mask_addresses(text));
}

} // namespace nerox
