#pragma once

// Call-logging wrappers. A wrapped operation is a public function whose body runs through
// logged_call; the wrapper writes the call record, calls the operation and, when an ordinary
// failure leaves it, writes the error records, prints the "DEBUG: " line, shows the failure as a
// desktop notification and raises the same failure again.
//
//   bool is_rpm_package_installed(const std::string& name) {
//       return pkgbridge::log("is_rpm_package_installed", [&] { return check_rpmdb(name); }, name);
//   }
//
// Arguments after the operation are only printed into the call record (masked); keyword
// arguments are given as nerox::kw("name", value). The operation itself captures what it needs,
// so it receives its arguments unchanged.

#include "nerox/logging.h"
#include "nerox/repr.h"

#include <functional>
#include <string>
#include <string_view>

namespace nerox {

struct CallLogPolicy {
    logging::Logger* logger = nullptr;
    // Longest notification message; 0 shows it whole. With a limit, a system error text longer
    // than it is also cut on the failure itself.
    std::size_t message_limit = 0;
    // Shows (title, message) to the user; a failure of it is raised.
    std::function<void(const std::string& title, const std::string& message)> notify;
    // The notification's title, looked up at each failure (the translated "Error").
    std::function<std::string()> title;
};

template <class Operation, class... Args>
decltype(auto) logged_call(const CallLogPolicy& policy, std::string_view name, Operation&& operation,
                           const Args&... args);

} // namespace nerox

#include "nerox/call_log-private.h"
