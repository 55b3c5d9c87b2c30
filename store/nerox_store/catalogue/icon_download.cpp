#include "catalogue/icon_download.h"

#include "nerox/errors.h"
#include "nerox/http.h"
#include "nerox/json_text.h"
#include "nerox/repr.h"
#include "pkgbridge/lists.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <unistd.h>

namespace nerox_store {

namespace {

namespace fs = std::filesystem;

// The store sets no bounds of its own on an icon request; this one only keeps a server that never
// answers from holding the start of the store for ever.
constexpr nerox::http::Options ICON_REQUEST{std::chrono::minutes(5), true, 10};

struct IconDownload {
    std::string address;
    std::string path;
};

bool anything_at(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// The first steps for one record, which every record passes before any download ends: the group,
// the local "PICTURE", and the download when no file is there yet.
std::optional<IconDownload> place_record(Json& record, GroupMap& groups, const CatalogueRecord& shared) {
    if (!offered_for_release(member(record, "VERSION")))
        return std::nullopt;
    const Json& group = member(record, "SECTION_PARENT_NAME");
    auto it = group.is_string() ? groups.find(group.get_ref<const std::string&>()) : groups.end();
    if (it == groups.end())
        throw nerox::Error("KeyError", nerox::repr(group));
    it->second.push_back(shared);
    const Json& picture = member(record, "PICTURE");
    if (!is_set(picture))
        return std::nullopt;
    IconDownload download{text_of(picture, "PICTURE"), {}};
    download.path = cache_path("icons/" + icon_file_name(download.address));
    record["PICTURE"] = download.path;
    if (anything_at(download.path))
        return std::nullopt;
    return download;
}

void write_icon(const std::string& path, const std::string& body) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        nerox::throw_os_error(errno, path);
    std::string_view rest = body;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            nerox::throw_os_error(e, path);
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0)
        nerox::throw_os_error(errno, path);
}

void download_icons(const std::vector<IconDownload>& downloads) {
    std::vector<std::string> addresses;
    addresses.reserve(downloads.size());
    for (const auto& d : downloads)
        addresses.push_back(d.address);
    nerox::http::get_each(addresses, ICON_DOWNLOADS_AT_ONCE, ICON_REQUEST,
                          [&](std::size_t index, nerox::http::Answer answer) {
                              // Only a plain success is an icon; the failure has no text of its own.
                              if (answer.status != 200)
                                  throw nerox::Error("AssertionError", "");
                              write_icon(downloads[index].path, answer.body);
                          });
}

// The names of `names` that a record of the group bears as its "SECTION_NAME".
std::vector<Json> names_in_use(const std::vector<Json>& names, const std::vector<CatalogueRecord>& records) {
    std::vector<Json> kept;
    for (const Json& name : names) {
        for (const auto& record : records) {
            auto it = record->find("SECTION_NAME");
            if (it != record->end() && *it == name) {
                kept.push_back(name);
                break;
            }
        }
    }
    return kept;
}

void write_cache_files(const CatalogueMap& edata, const GroupMap& groups, SubgroupMap& subgroups) {
    // The caller's groups stay whole for the partner pass.
    GroupMap kept;
    for (const auto& [name, records] : groups)
        if (!records.empty())
            kept.emplace(name, std::vector<CatalogueRecord>(records));
    for (auto& [name, names] : subgroups)
        if (auto it = kept.find(name); it != kept.end())
            names = names_in_use(names, it->second);

    pkgbridge::create_installed_list(std::make_shared<const CatalogueMap>(edata));
    pkgbridge::create_updates_list();

    Json groups_json = Json::object();
    for (const auto& [name, records] : kept) {
        Json& list = groups_json[name] = Json::array();
        for (const auto& record : records)
            list.push_back(*record);
    }
    Json subgroups_json = Json::object();
    for (const auto& [name, names] : subgroups)
        subgroups_json[name] = Json(names);
    nerox::write_cache_file(cache_path("groups.json"), groups_json);
    nerox::write_cache_file(cache_path("subgroups.json"), subgroups_json);
    nerox::write_cache_file(cache_path("apps.json"), to_json(edata));
}

void run_icon_pass(CatalogueMap& edata, GroupMap& groups, SubgroupMap& subgroups, bool partners) {
    std::vector<IconDownload> downloads;
    // A record that fails here fails the pass, but only after every record has been placed.
    std::exception_ptr first_failure;
    for (auto& [id, record] : edata) {
        try {
            if (auto download = place_record(*record, groups, record))
                downloads.push_back(std::move(*download));
        } catch (const std::exception&) {
            if (!first_failure)
                first_failure = std::current_exception();
        }
    }
    if (first_failure)
        std::rethrow_exception(first_failure);
    download_icons(downloads);
    if (!partners)
        write_cache_files(edata, groups, subgroups);
}

} // namespace

void download_files_from_report(CatalogueMap& edata, GroupMap& groups, SubgroupMap& subgroups,
                                bool partners) {
    try {
        run_icon_pass(edata, groups, subgroups, partners);
    } catch (const std::exception& failure) {
        std::cout << nerox::mask_credentials(failure.what()) << std::endl;
    }
}

} // namespace nerox_store
