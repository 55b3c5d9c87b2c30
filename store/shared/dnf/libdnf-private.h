#pragma once

// libdnf's C headers and what the adapter's units share behind the public headers.

#include "nerox/dnf/base.h"
#include "nerox/errors.h"
#include "nerox/gref.h"

#include <gio/gio.h>
#include <glib-object.h>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// libsolv's headers name a structure member "requires", a keyword since C++20; the member is
// never used here, so the name is changed for these C headers only.
#define requires solv_requires_
#include <libdnf/libdnf.h>
#include <librepo/librepo.h>
#undef requires

namespace nerox::dnf::detail {

// libdnf and libsolv objects are not safe to use from several threads at once. Loads of several
// repositories run on worker threads: everything they do with libdnf holds this mutex, only
// network transfers run without it.
std::mutex& library_mutex();

// The process-wide set-up libdnf needs before its first context: no main configuration file is
// read (a base gets its configuration from its layer alone) and no plugin is loaded.
void init_library();

// The machine's architecture and the base architecture repositories are published for.
std::string detected_arch();
std::string detected_basearch();

// The owner of a filled sack. Queries and packages hold it, so the sack, the repositories whose
// packages it holds and their context outlive the base that made them.
struct SackData {
    SackData() = default;
    SackData(const SackData&) = delete;
    SackData& operator=(const SackData&) = delete;
    ~SackData();

    DnfSack* sack = nullptr;
    std::vector<nerox::Ref<DnfRepo>> repos;
    nerox::Ref<DnfContext> context;
    // Names in ASCII lower case -> the packages of that name, excludes applied; made at the first
    // best match that needs it. The sack's excludes do not change after the fill.
    std::optional<std::unordered_map<std::string, std::vector<int>>> names_folded;
};

// A GError as an ordinary failure of the given kind; frees the error.
[[noreturn]] void throw_error(const char* kind, GError* error, const std::string& prefix = {});

// A text with the user information of its addresses replaced: "http://u:p@host/" -> "http://host/",
// and the user name and password found in the first such address.
struct SplitAddress {
    std::string address;
    std::string username;
    std::string password;
};
SplitAddress split_userinfo(const std::string& address);

} // namespace nerox::dnf::detail
