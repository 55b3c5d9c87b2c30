/*
 * Builds the base addresses of the partner package repositories from catalogue records.
 * encode_user_information percent-encodes one credential, partner_address splices the encoded user
 * name and password into a record's BASEURL, and partner_repositories walks the partner records
 * and keys each address by REPO_ID plus "_". Each key is kept once, at the place where it first
 * occurs, and carries the address of the last record with that key.
 */
#include "catalogue/partner_repositories.h"

#include <algorithm>

namespace nerox_store {

std::string encode_user_information(std::string_view text) {
    // Indexed by a 4-bit value, so each escaped byte becomes "%" and two upper-case hex digits:
    // '@' (0x40) gives "%40" and ':' (0x3A) gives "%3A".
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Iterating as unsigned char keeps bytes of 0x80 and above (each byte of a multi-byte UTF-8
    // letter) in 0..255, so both nibble indexes stay within 0..15 and every such byte is escaped
    // on its own.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

std::string partner_address(const Json& record) {
    // The results for REPO_ID and RELEASE_PACKAGE are not used. The lookups only make a record
    // that lacks either key go through member's missing-key handling here, like the three keys
    // used below.
    member(record, "REPO_ID");
    const Json& baseurl = member(record, "BASEURL");
    member(record, "RELEASE_PACKAGE");
    const Json& username = member(record, "USERNAME");
    const Json& password = member(record, "PASSWORD");
    // Credentials are spliced in only when both values are non-empty and pass is_set. An empty
    // user name with a password, or a null password, leaves BASEURL exactly as given.
    const bool with_credentials = username != "" && is_set(username) && password != "" && is_set(password);
    const std::string& address = text_of(baseurl, "BASEURL");
    if (!with_credentials)
        return address;
    // The piece between the first and the second "/" (empty in "scheme://host") gives way to the
    // credentials; a name or password holding "@", ":" or "/" stays inside the user information.
    std::vector<std::string_view> pieces;
    std::string_view rest = address;
    for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1))
        pieces.push_back(rest.substr(0, slash));
    pieces.push_back(rest);
    std::string out = std::string(pieces[0]) + "//" + encode_user_information(text_of(username, "USERNAME")) +
                      ":" + encode_user_information(text_of(password, "PASSWORD")) + "@";
    for (std::size_t i = 2; i < pieces.size(); ++i)
        out += (i > 2 ? "/" : "") + std::string(pieces[i]);
    return out;
}

// The search is linear, so the order is that of the map's iteration. Two records with REPO_ID "pe"
// yield one "pe_" entry at the first record's place, carrying the second record's address.
PartnerRepositories partner_repositories(const CatalogueMap& partners) {
    PartnerRepositories repos;
    for (const auto& [id, record] : partners) {
        std::string repo_id = text_of(member(*record, "REPO_ID"), "REPO_ID") + "_";
        std::string address = partner_address(*record);
        auto it = std::find_if(repos.begin(), repos.end(),
                               [&](const auto& entry) { return entry.first == repo_id; });
        if (it != repos.end())
            it->second = std::move(address);
        else
            repos.emplace_back(std::move(repo_id), std::move(address));
    }
    return repos;
}

} // namespace nerox_store
