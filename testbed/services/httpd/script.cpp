/*
 * Reads a JSON script file into a list of ScriptEntry values and picks the entry that answers a
 * request path. load parses the file, accepts only a top-level "paths" object, and hands each key
 * with its object to parse_entry. parse_entry checks every field and throws through bad with a
 * dotted location such as "script a.json: paths./x.status". A key ending in "*" becomes a prefix
 * entry with the star removed. match scans every entry on each call, so entries stay in file order
 * and no index is built.
 */
#include "script.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace testbed::httpd {

namespace {

using nlohmann::ordered_json;

// Every check in this file ends here. The message joins the location and the complaint, e.g.
// "script a.json: paths./x.delay: must be a number of seconds, 0 or more".
[[noreturn]] void bad(const std::string& where, const std::string& what) {
    throw std::runtime_error(where + ": " + what);
}

std::string text_member(const ordered_json& value, const std::string& where) {
    if (!value.is_string())
        bad(where, "must be a string");
    return value.get<std::string>();
}

ScriptEntry parse_entry(const std::string& key, const ordered_json& spec, const std::string& where) {
    if (!spec.is_object())
        bad(where, "must be an object");
    ScriptEntry entry;
    entry.key = key;
    entry.prefix = key.ends_with('*');
    if (entry.prefix)
        entry.key.pop_back();
    for (const auto& [name, value] : spec.items()) {
        const std::string at = where + "." + name;
        if (name == "status") {
            // The range is checked as long long before get<int>, so a huge integer is refused
            // instead of narrowed. A float such as 404.0 fails is_number_integer.
            if (!value.is_number_integer() || value.get<long long>() < 100 || value.get<long long>() > 599)
                bad(at, "must be an integer from 100 to 599");
            entry.status = value.get<int>();
        } else if (name == "delay") {
            // isfinite refuses infinite and NaN values along with negative ones.
            if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0)
                bad(at, "must be a number of seconds, 0 or more");
            entry.delay = value.get<double>();
        } else if (name == "redirect") {
            entry.redirect = text_member(value, at);
            // A redirect starting with "/" is later joined to the listener's own base address. An
            // absolute address is sent unchanged.
            if (!entry.redirect->starts_with('/') && !entry.redirect->starts_with("http://") &&
                !entry.redirect->starts_with("https://"))
                bad(at, "must be a path starting with \"/\" or an http:// or https:// address");
        } else if (name == "auth") {
            // size() != 2 refuses any extra member, so a misspelt third field is an error instead
            // of being ignored.
            if (!value.is_object() || !value.contains("user") || !value.contains("password") ||
                value.size() != 2)
                bad(at, "must be an object with exactly \"user\" and \"password\"");
            entry.auth = Credentials{text_member(value["user"], at + ".user"),
                                     text_member(value["password"], at + ".password")};
        } else if (name == "body") {
            entry.body = text_member(value, at);
        } else if (name == "content_type") {
            entry.content_type = text_member(value, at);
        } else if (name == "listener") {
            entry.listener = text_member(value, at);
            // An entry without a listener applies on both listeners. Setting one limits the entry
            // to that listener.
            if (entry.listener != "https" && entry.listener != "http")
                bad(at, "must be \"https\" or \"http\"");
        } else {
            // Unknown names are errors, so a misspelt field such as "stauts" fails at load time
            // instead of being skipped.
            bad(at, "is not a known field");
        }
    }
    return entry;
}

} // namespace

Script Script::load(const std::filesystem::path& file) {
    const std::string where = "script " + file.string();
    std::ifstream in(file, std::ios::binary);
    if (!in)
        bad(where, "cannot be read");
    ordered_json doc;
    try {
        // Parse errors are caught and rethrown through bad, so callers only ever see
        // std::runtime_error with the file name in it.
        doc = ordered_json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        bad(where, std::string("is not JSON: ") + e.what());
    }
    if (!doc.is_object())
        bad(where, "must be a JSON object");
    Script script;
    // Any member other than "paths" is refused. An empty object yields a script with no entries,
    // which never matches.
    for (const auto& [name, value] : doc.items()) {
        if (name != "paths")
            bad(where + ": " + name, "is not a known member");
        if (!value.is_object())
            bad(where + ": paths", "must be an object");
        for (const auto& [key, spec] : value.items())
            script.entries_.push_back(parse_entry(key, spec, where + ": paths." + key));
    }
    return script;
}

// Example: for "/s/deep/exactly", the prefix keys "/s/" and "/s/deep/" both match, but the prefix
// key "/s/deep/exact" is longer and wins. The exact key "/s/deep/exact" does not match that path
// at all.
const ScriptEntry* Script::match(std::string_view path, std::string_view listener) const {
    // The longest key wins; an exact key beats a prefix key with the same text before its "*".
    const ScriptEntry* best = nullptr;
    for (const auto& entry : entries_) {
        // A listener mismatch skips the entry entirely, so the request falls back to a shorter
        // matching key or to file serving.
        if (entry.listener && *entry.listener != listener)
            continue;
        if (entry.prefix ? !path.starts_with(entry.key) : path != entry.key)
            continue;
        // Between entries with the same key and the same kind, the earlier one in the file stays.
        // A later entry must be strictly longer, or be exact against a prefix, to replace it.
        if (!best || entry.key.size() > best->key.size() ||
            (entry.key.size() == best->key.size() && best->prefix && !entry.prefix))
            best = &entry;
    }
    return best;
}

} // namespace testbed::httpd
