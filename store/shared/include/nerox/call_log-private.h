#pragma once

// The template of call_log.h. Included by call_log.h only.

#include <exception>
#include <source_location>
#include <utility>

namespace nerox {

namespace detail {

// Writes the INFO call record of `name` with its positional and keyword argument texts.
void write_call_record(const CallLogPolicy& policy, std::string_view name, const std::string& positional,
                       const std::string& keywords);

// The failure path: the three error records, the "DEBUG: " line and the two notification
// attempts. `where` is the wrapper's own call of the operation. A system error text longer than
// the policy's limit is cut on `failure` itself. A failure of the second notification leaves
// this function in place of `failure`.
void report_failure(const CallLogPolicy& policy, std::string_view name, std::exception& failure,
                    const std::source_location& where);

template <class Operation> decltype(auto) call_at(Operation&& operation, const std::source_location&) {
    return std::forward<Operation>(operation)();
}

} // namespace detail

template <class Operation, class... Args>
decltype(auto) logged_call(const CallLogPolicy& policy, std::string_view name, Operation&& operation,
                           const Args&... args) {
    // The error record names the place where the failure left the wrapped call: the line of the
    // operation's call, or this line when the call record itself failed.
    std::source_location where = std::source_location::current();
    // A requested exit and an interrupt are no std::exception: they pass without any record.
    try {
        detail::write_call_record(policy, name, format_positional(args...), format_keywords(args...));
        return detail::call_at(std::forward<Operation>(operation), where = std::source_location::current());
    } catch (std::exception& failure) {
        detail::report_failure(policy, name, failure, where);
        throw;
    }
}

} // namespace nerox
