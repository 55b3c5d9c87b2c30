/*
 * Resolves a reference against a base address by RFC 3986 section 5. Both texts are split into
 * their five components, the target takes each component from the reference or the base, dot
 * segments are removed from its path, and the parts are joined again. Undefined components are
 * kept apart from empty ones throughout, so a base of "?" keeps an empty query while no query
 * stays none. The text of each component passes through without decoding or case changes.
 */
#include "nerox/url.h"

#include <optional>

namespace nerox::url {

namespace {

// The five components of an address; an undefined component differs from an empty one.
struct Parts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The split of RFC 3986, Appendix B:
// ^(([^:/?#]+):)?(//([^/?#]*))?([^?#]*)(\?([^#]*))?(#(.*))?
Parts split(std::string_view text) {
    Parts p;
    std::size_t at = 0;
    // A scheme exists only when the first of these four characters is a colon that is not at
    // position 0; so "g:h" has scheme g, while "/a:b" and ":x" have none.
    std::size_t colon = text.find_first_of(":/?#");
    if (colon != std::string_view::npos && colon > 0 && text[colon] == ':') {
        p.scheme = std::string(text.substr(0, colon));
        at = colon + 1;
    }
    // An authority exists only when "//" follows the scheme, or opens the text; it runs to the
    // next slash, "?" or "#".
    if (text.substr(at, 2) == "//") {
        std::size_t end = text.find_first_of("/?#", at + 2);
        if (end == std::string_view::npos)
            end = text.size();
        p.authority = std::string(text.substr(at + 2, end - at - 2));
        at = end;
    }
    std::size_t end = text.find_first_of("?#", at);
    if (end == std::string_view::npos)
        end = text.size();
    p.path = std::string(text.substr(at, end - at));
    at = end;
    if (at < text.size() && text[at] == '?') {
        end = text.find('#', at + 1);
        if (end == std::string_view::npos)
            end = text.size();
        p.query = std::string(text.substr(at + 1, end - at - 1));
        at = end;
    }
    if (at < text.size() && text[at] == '#')
        p.fragment = std::string(text.substr(at + 1));
    return p;
}

// Section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
    std::string in(input);
    std::string out;
    // Drops the output's last segment together with the slash before it; with no slash in the
    // output, the whole output goes.
    auto drop_last_segment = [&out] {
        std::size_t slash = out.rfind('/');
        out.erase(slash == std::string::npos ? 0 : slash);
    };
    // Example: "/b/c/../g" moves "/b" and "/c" to the output, then "/../g" becomes "/g" and drops
    // "/c", and "/g" is moved, giving "/b/g".
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.erase(0, 3);
        } else if (in.starts_with("./")) {
            in.erase(0, 2);
        } else if (in.starts_with("/./")) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../")) {
            in.erase(0, 3);
            drop_last_segment();
        } else if (in == "/..") {
            in = "/";
            drop_last_segment();
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // The first segment, with its leading "/" if any, up to the next "/".
            std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
            if (next == std::string::npos)
                next = in.size();
            out.append(in, 0, next);
            in.erase(0, next);
        }
    }
    return out;
}

// Section 5.2.3.
std::string merge(const Parts& base, const std::string& reference_path) {
    if (base.authority && base.path.empty())
        return "/" + reference_path;
    // Otherwise the part after the base path's last slash is replaced: "/repo" with "repodata/x"
    // gives "/repodata/x", which is why a mirror base needs its trailing slash.
    std::size_t slash = base.path.rfind('/');
    if (slash == std::string::npos)
        return reference_path;
    return base.path.substr(0, slash + 1) + reference_path;
}

// Section 5.3.
std::string recompose(const Parts& p) {
    std::string out;
    if (p.scheme)
        out += *p.scheme + ":";
    if (p.authority)
        out += "//" + *p.authority;
    out += p.path;
    if (p.query)
        out += "?" + *p.query;
    if (p.fragment)
        out += "#" + *p.fragment;
    return out;
}

} // namespace

std::string resolve_reference(std::string_view base_text, std::string_view reference) {
    const Parts base = split(base_text);
    const Parts r = split(reference);
    Parts t;
    // A reference with its own scheme is taken whole; only its path loses dot segments.
    if (r.scheme) {
        t = r;
        t.path = remove_dot_segments(r.path);
    } else {
        if (r.authority) {
            t.authority = r.authority;
            t.path = remove_dot_segments(r.path);
            t.query = r.query;
        } else {
            // An empty reference path keeps the base path and, unless the reference brings a
            // query, the base query as well; "?y" on "d;p?q" gives "d;p?y".
            if (r.path.empty()) {
                t.path = base.path;
                t.query = r.query ? r.query : base.query;
            } else {
                t.path = remove_dot_segments(r.path.starts_with('/') ? r.path : merge(base, r.path));
                // A reference with a path takes only its own query, so a base query such as
                // ?token=1 is dropped.
                t.query = r.query;
            }
            t.authority = base.authority;
        }
        t.scheme = base.scheme;
    }
    // The fragment is always the reference's, so a base fragment never carries over.
    t.fragment = r.fragment;
    return recompose(t);
}

} // namespace nerox::url
