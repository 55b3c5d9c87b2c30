#pragma once

// The package layer's query builder over constants::base_dnf.

#include "nerox/dnf/query.h"

#include <optional>
#include <string>
#include <vector>

namespace pkgbridge {

// What create_query gives: one query, or for "updates" the two queries (the upgrades, then the
// packages that obsolete installed ones).
class QueryAnswer {
public:
    explicit QueryAnswer(nerox::dnf::Query query) { queries_.push_back(std::move(query)); }
    QueryAnswer(nerox::dnf::Query upgrades, nerox::dnf::Query obsoletes) {
        queries_.push_back(std::move(upgrades));
        queries_.push_back(std::move(obsoletes));
    }

    std::size_t size() const { return queries_.size(); }
    const nerox::dnf::Query& operator[](std::size_t i) const { return queries_.at(i); }
    // The one query; fails (TypeError) for the pair of "updates".
    const nerox::dnf::Query& query() const;
    bool empty() const { return query().empty(); }
    std::vector<nerox::dnf::Package> run() const { return query().run(); }

private:
    std::vector<nerox::dnf::Query> queries_;
};

// The packages of `type` ("available": the newest available version of each; "installed";
// "updates": the pair; anything else: all packages, installed and available) among the best
// matches of `key` (letter case ignored, provides not considered), or among all packages without
// a key. The excludes apply. Builds the base first when base_dnf is none. Sets the preset's `key`.
// Logged with `log`: `key` is recorded when given.
QueryAnswer create_query(const std::string& type, const std::optional<std::string>& key = std::nullopt);

} // namespace pkgbridge
