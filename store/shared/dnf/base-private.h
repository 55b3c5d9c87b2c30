#pragma once

// What a base and its repositories share behind base.h.

#include "libdnf-private.h"

#include <string>

namespace nerox::dnf {

struct Base::Native {
    // The libdnf context every repository object of this base belongs to, made from the base's
    // configuration at the first load. Called with detail::library_mutex() held.
    DnfContext* context(const Conf& conf);

    std::string root;     // absolute install root
    std::string cachedir; // absolute cache folder
    nerox::Ref<DnfContext> ctx;
};

struct Repo::Native {
    nerox::Ref<DnfRepo> repo;
};

namespace detail {

// An absolute path without symbolic links in the part that exists.
std::string absolute_path(const std::string& path);

} // namespace detail

} // namespace nerox::dnf
