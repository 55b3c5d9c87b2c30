/*
 * Builds package queries over the shared base. build_query makes sure a base exists and keeps it
 * alive for the call. It narrows the excluded-filtered sack to the best matches of the key when
 * one is given, then picks the subset for the requested type. create_query only adds the call
 * record.
 */
#include "pkgbridge/query.h"

#include "cmdpresets/cmdpresets.h"
#include "constants/constants.h"
#include "nerox/dnf/base.h"
#include "nerox/errors.h"
#include "pkgbridge/base.h"
#include "pkgbridge/log.h"
#include "pkgbridge/pkgbridge.h"

namespace pkgbridge {

namespace {

using nerox::dnf::Query;
using nerox::dnf::Subject;

QueryAnswer build_query(const std::string& type, const std::optional<std::string>& key) {
    if (!constants::base_dnf) {
        logger().error("common.base_dnf is None, необходимо вызвать recreate_dnf_base_query()");
        recreate_dnf_base_query();
    }
    // Held for the call: a rebuild elsewhere must not free the base under these steps.
    std::shared_ptr<nerox::dnf::Base> base = constants::base_dnf;
    base->conf.cachedir = base_cache;
    const auto& sack = base->sack();
    Query q_clean = sack.query(true);
    Query q = base->merge_update_filters(q_clean, false);

    auto& opts = cmdpresets::opts_changelogs;
    // An empty key counts as no key: the preset's key is cleared and q stays the whole filtered
    // sack.
    const bool with_key = key && !key->empty();
    std::optional<Query> query_results;
    if (with_key) {
        // Starts from an empty query so that the union below holds only the best matches.
        query_results = q.filter_empty();
        opts.key = {*key};
    } else {
        opts.key = {};
    }
    for (const auto& spec : opts.key)
        query_results =
            query_results->unite(Subject(spec, true).get_best_query(sack, true, false, true, true, &q));
    if (with_key)
        q = *query_results;

    if (type == "available")
        return QueryAnswer(base->merge_update_filters(q.available(), false).latest(1));
    if (type == "installed")
        return QueryAnswer(base->merge_update_filters(q.installed(), false));
    if (type == "updates") {
        Query q_updates = base->merge_update_filters(q.upgrades(), false);
        Query inst = q.installed();
        // Obsoleting packages are looked for in the unfiltered query, against the installed
        // packages of the narrowed one. Source architectures are then dropped, and only the latest
        // of each package is kept.
        Query obsoletes = q_clean.filter_obsoletes_by_priority(inst);
        obsoletes = base->merge_update_filters(obsoletes, false, true);
        obsoletes.filterm_arch_neq({"src", "nosrc"});
        obsoletes = obsoletes.latest(1);
        q_updates = q_updates.latest(1);
        return QueryAnswer(std::move(q_updates), std::move(obsoletes));
    }
    // Any other type gives q as it stands, with installed and available packages together.
    return QueryAnswer(q);
}

} // namespace

const nerox::dnf::Query& QueryAnswer::query() const {
    if (queries_.size() != 1)
        throw nerox::Error("TypeError", "the answer of \"updates\" is a pair of queries, not one query");
    return queries_.front();
}

QueryAnswer create_query(const std::string& type, const std::optional<std::string>& key) {
    if (key)
        return log(
            "create_query", [&] { return build_query(type, key); }, type, *key);
    return log(
        "create_query", [&] { return build_query(type, key); }, type);
}

} // namespace pkgbridge
