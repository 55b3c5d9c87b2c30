#include "catalogue/catalogue_download.h"

#include "catalogue/icon_download.h"
#include "constants/constants.h"
#include "nerox/errors.h"
#include "nerox/files.h"
#include "nerox/guard.h"
#include "nerox/http.h"
#include "nerox/json_text.h"
#include "nerox/paths.h"
#include "nerox/repr.h"
#include "notification.h"
#include "pkgbridge/base.h"
#include "pkgbridge/log.h"
#include "pkgbridge/query.h"
#include "processes.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <source_location>

namespace nerox_store {

namespace {

namespace fs = std::filesystem;

constexpr int FATAL_STATUS = 255;

// An answer whose status is no success. Its reason phrase is what the user is shown.
class StatusError : public nerox::Error {
public:
    StatusError(const nerox::http::Answer& answer, const std::string& url)
        : Error("HTTPError", describe(answer, url)), reason_(answer.reason) {}
    const std::string& reason() const { return reason_; }

private:
    static std::string describe(const nerox::http::Answer& answer, const std::string& url) {
        const char* family = answer.status >= 500   ? " Server Error: "
                             : answer.status >= 400 ? " Client Error: "
                                                    : " Error: ";
        return std::to_string(answer.status) + family + answer.reason + " for url: " + url;
    }
    std::string reason_;
};

// Everything the catalogue download writes or shows passes here: an address with credentials, or
// a record's "USERNAME" and "PASSWORD", never leaves in clear.
std::string masked(std::string_view text) {
    return nerox::mask_credentials(text);
}

void say(std::string_view line) {
    std::cout << masked(line) << std::endl;
}

void notify_failure(const std::exception& failure) {
    send_failure_notification(constants::tr("Error"), failure);
}

[[noreturn]] void end_store() {
    stop_loading_screen();
    throw nerox::Exit{FATAL_STATUS};
}

[[noreturn]] void fail_network(const std::exception& failure, const std::string& reason) {
    say(failure.what());
    send_notification(constants::tr("Internet error"), masked(reason));
    say(std::string("DEBUG: ") + failure.what());
    end_store();
}

[[noreturn]] void fail_download(const std::exception& failure) {
    say(failure.what());
    notify_failure(failure);
    say(std::string("DEBUG: ") + failure.what());
    end_store();
}

[[noreturn]] void fail_processing(const std::exception& failure, const std::source_location& where) {
    const std::string text = failure.what();
    say("Сработало исключение в функции init_ALL_data. Исключение: " + text);
    say("DEBUG: " + text);
    nerox::print_exception(masked(nerox::describe_failure(failure)), where);
    say(text);
    notify_failure(failure);
    say("DEBUG: " + text);
    end_store();
}

// Step 1: the icons folder and every missing folder above it. Anything already there counts.
void make_icons_folder() {
    const std::string icons = cache_path("icons");
    std::error_code ec;
    if (fs::symlink_status(icons, ec).type() != fs::file_type::not_found)
        return;
    fs::create_directories(icons, ec);
    if (ec)
        nerox::throw_os_error(ec.value(), icons);
}

// First stage: the export is fetched and parsed whole before its copy is opened, so a broken
// answer leaves the copy of an earlier start as it was. The failure sequences run inside the
// handlers, so that a failure of a sequence itself (of its notification) leaves the operation.
void download_export() {
    const std::string address = export_address();
    try {
        const nerox::http::Answer answer = nerox::http::get(address, {CATALOGUE_TIMEOUT, CATALOGUE_TIMEOUT});
        if (answer.status < 200 || answer.status > 299)
            throw StatusError(answer, address);
        const Json document = Json::parse(answer.body);
        nerox::write_cache_file(cache_path("nerox_store.json"), document);
    } catch (const StatusError& failure) {
        fail_network(failure, failure.reason());
    } catch (const nerox::http::RequestError& failure) {
        fail_network(failure, failure.what());
    } catch (const std::exception& failure) {
        fail_download(failure);
    }
}

// Step 9: the ordinary applications offered for this release whose packages the base offers,
// and those of them that name a group even when it does not.
CatalogueMap filter_available(const CatalogueMap& edata) {
    CatalogueMap shadow_e = edata;
    for (const auto& [id, record] : edata) {
        if (!offered_for_release(member(*record, "VERSION"))) {
            shadow_e.erase(id);
            continue;
        }
        bool available = true;
        for (const std::string& name : package_names(member(*record, "PACKAGE"))) {
            if (pkgbridge::create_query("available", name).empty()) {
                available = false;
                break;
            }
        }
        if (!available && !is_set(member(*record, "SECTION_PARENT_NAME")))
            shadow_e.erase(id);
    }
    return shadow_e;
}

std::vector<Json>& subgroups_of(SubgroupMap& subgroups, const Json& group) {
    auto it = group.is_string() ? subgroups.find(group.get_ref<const std::string&>()) : subgroups.end();
    if (it == subgroups.end())
        throw nerox::Error("KeyError", nerox::repr(group));
    return it->second;
}

std::string plain_text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : nerox::repr(value);
}

// Step 10: one group per section, then the subgroup names of the filtered applications. A record
// whose subgroup cannot be placed is described and passed over; a description that cannot be
// made (the record names no group of the catalogue) fails the load.
void fill_groups(const Json& sections, const CatalogueMap& edata, GroupMap& groups, SubgroupMap& subgroups) {
    if (!sections.is_array())
        throw nerox::Error("TypeError", "SECTIONS must be an array");
    for (const Json& section : sections) {
        const std::string& name = text_of(member(section, "NAME"), "NAME");
        groups[name] = {};
        subgroups[name] = {};
    }
    for (const auto& [id, record] : edata) {
        try {
            const Json& group = member(*record, "SECTION_PARENT_NAME");
            if (!is_set(group))
                continue;
            std::vector<Json>& names = subgroups_of(subgroups, group);
            const Json& name = member(*record, "SECTION_NAME");
            if (std::find(names.begin(), names.end(), name) == names.end())
                names.push_back(name);
        } catch (const std::exception&) {
            const Json& group = member(*record, "SECTION_PARENT_NAME");
            say(id);
            say(nerox::repr(*record));
            say(plain_text(group));
            say(nerox::repr(Json(subgroups_of(subgroups, group))));
            say("================\n");
        }
    }
}

// Second stage, on the copy of the export read back from its file. `where` follows the steps, so
// that a failure names the step it came from.
void process_export(std::source_location& where) {
    auto at = [&where](std::source_location here = std::source_location::current()) { where = here; };

    at();
    std::error_code ec;
    if (fs::symlink_status(cache_dir(), ec).type() == fs::file_type::not_found)
        end_store();
    at();
    const Json document = Json::parse(nerox::read_file(cache_path("nerox_store.json")));

    at();
    const Json& sections = member(document, "SECTIONS");
    at();
    member(document, "SUBSECTIONS");
    at();
    CatalogueMap edata = records_of(member(document, "ELEMENTS"));

    CatalogueMap edata_p;
    for (const auto& [id, record] : CatalogueMap(edata)) {
        at();
        if (is_partner(*record)) {
            edata_p.emplace(id, CatalogueRecord(record));
            edata.erase(id);
        }
    }

    at();
    const PartnerRepositories repofrompath = partner_repositories(edata_p);
    at();
    pkgbridge::recreate_dnf_base_query(true, cmdpresets::TextMap(repofrompath.begin(), repofrompath.end()));

    at();
    edata = filter_available(edata);

    GroupMap groups;
    SubgroupMap subgroups;
    at();
    fill_groups(sections, edata, groups, subgroups);

    at();
    download_files_from_report(edata, groups, subgroups, false);
    at();
    download_files_from_report(edata_p, groups, subgroups, true);

    at();
    nerox::write_cache_file(cache_path("apps_partner.json"), to_json(edata_p));
}

void load_catalogue() {
    make_icons_folder();
    download_export();
    std::source_location where = std::source_location::current();
    try {
        process_export(where);
    } catch (const std::exception& failure) {
        fail_processing(failure, where);
    }
}

} // namespace

std::string export_address() {
    return "https://" + nerox::paths::catalogue_server() + std::string(EXPORT_PATH);
}

void init_ALL_data() {
    pkgbridge::log_store("init_ALL_data", [] { load_catalogue(); });
}

} // namespace nerox_store
