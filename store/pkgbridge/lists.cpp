/*
 * Builds the two package lists the store shows. The installed list is filled asynchronously:
 * list_installed clears it, queries the installed packages on the calling thread, cuts them into
 * chunks and passes each chunk's package names to start_worker, whose pool-thread workers run
 * func_chunk and append the matching catalogue records. The updates list is assembled on the side
 * and then swapped in whole. start_worker has to be set before any chunk is handed out.
 */
#include "pkgbridge/lists.h"

#include "nerox/errors.h"
#include "pkgbridge/log.h"
#include "pkgbridge/query.h"

#include <algorithm>

namespace pkgbridge {

std::vector<std::vector<nerox::dnf::Package>> chunks;
StartWorker start_worker = nullptr;

namespace {

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string> split_at_commas(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        auto comma = text.find(',', start);
        pieces.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return pieces;
        start = comma + 1;
    }
}

void list_installed(const std::shared_ptr<const CatalogueMap>& apps) {
    installed_list.clear();
    std::vector<nerox::dnf::Package> packages = create_query("installed").run();
    chunks.clear();
    // For 1200 packages the chunks hold 500, 500 and 200. With no packages there is no chunk, so
    // no worker is started and start_worker is never checked.
    for (std::size_t k = 0; k < packages.size(); k += CHUNK_SIZE)
        chunks.emplace_back(packages.begin() + k,
                            packages.begin() + std::min(k + CHUNK_SIZE, packages.size()));
    for (const auto& chunk : chunks) {
        if (!start_worker)
            throw nerox::Error("RuntimeError",
                               "no background worker: the main-window module has not been loaded");
        // The workers get the names, never the packages: libdnf objects stay on this thread.
        std::vector<std::string> names;
        names.reserve(chunk.size());
        for (const auto& p : chunk)
            names.push_back(p.name());
        start_worker(std::move(names), apps);
    }
}

void list_updates() {
    QueryAnswer answer = create_query("updates");
    if (answer.size() != 2)
        throw nerox::Error("ValueError",
                           "expected 2 queries for \"updates\", got " + std::to_string(answer.size()));
    // Both queries run before updates_list is replaced, so a failing run leaves the previous list
    // in place.
    auto updates = std::make_shared<PackageList>(answer[0].run());
    PackageList obsoletes = answer[1].run();
    updates->insert(updates->end(), obsoletes.begin(), obsoletes.end());
    updates_list = std::move(updates);
}

} // namespace

void func_chunk(const std::vector<std::string>& names, const std::shared_ptr<const CatalogueMap>& apps) {
    for (const auto& [id, record] : *apps) {
        const auto& package = record->at("PACKAGE").get_ref<const std::string&>();
        for (const auto& piece : split_at_commas(package)) {
            if (std::find(names.begin(), names.end(), piece) != names.end()) {
                installed_list.append(record);
                // Stops at the first matching piece, so one call appends each record at most once.
                break;
            }
        }
    }
}

void create_installed_list(const std::shared_ptr<const CatalogueMap>& apps) {
    log(
        "create_installed_list", [&] { list_installed(apps); }, apps);
}

void create_updates_list() {
    log("create_updates_list", [] { list_updates(); });
}

} // namespace pkgbridge
