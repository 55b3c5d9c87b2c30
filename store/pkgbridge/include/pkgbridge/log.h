#pragma once

// The call logging of the package layer: the shared log folder with its two files, the two
// process-wide loggers and the two call-logging wrappers.
//
//   bool is_rpm_package_installed(const std::string& package_name) {
//       return pkgbridge::log("is_rpm_package_installed", [&] { return check(package_name); }, package_name);
//   }
//
// `log` writes to "nerox-store-dnf.log" and cuts its notification message to 50 characters;
// `log_store` writes to "nerox-store.log" and shows the message whole. Keyword arguments of a
// call record are given as nerox::kw("name", value).

#include "nerox/call_log.h"
#include "nerox/logging.h"

#include <string_view>
#include <utility>

namespace pkgbridge {

using nerox::logging::setup_logger;

// The record layout shared by every sink.
inline constexpr auto& formatter = nerox::logging::format_record;

// "pkgbridge_logger" (file "nerox-store-dnf.log") and "store_logger" (file "nerox-store.log").
// They are the process-wide loggers of these names, with their files once setup_log_files ran.
nerox::logging::Logger& logger();
nerox::logging::Logger& logger_edu();

// Makes the shared folder "/var/tmp/nerox-dnf" when missing (then with mode 1777), then
// "nerox-store.log" and "nerox-store-dnf.log" in it when missing (then with mode 0666), and
// attaches each logger's file. Existing entries keep their modes and contents. A log file is never
// opened through a symbolic link, and only a regular file is accepted. Each call attaches one
// more file to each logger, so the package layer's load calls it once. Fails with the failure of
// the first step that fails.
void setup_log_files();

const nerox::CallLogPolicy& log_policy();
const nerox::CallLogPolicy& log_store_policy();

template <class Operation, class... Args>
decltype(auto) log(std::string_view name, Operation&& operation, const Args&... args) {
    return nerox::logged_call(log_policy(), name, std::forward<Operation>(operation), args...);
}

template <class Operation, class... Args>
decltype(auto) log_store(std::string_view name, Operation&& operation, const Args&... args) {
    return nerox::logged_call(log_store_policy(), name, std::forward<Operation>(operation), args...);
}

} // namespace pkgbridge
