#pragma once

// Entry of our code from a C frame (GLib/GTK callbacks, GTask thread functions, D-Bus handlers,
// timers). A C++ exception must never unwind through such a frame, so every entry runs its body
// through guard(): ordinary failures go to a handler, a requested exit ends the process.

#include "nerox/errors.h"

#include <cstdio>
#include <exception>
#include <source_location>
#include <string>
#include <type_traits>
#include <utility>

namespace nerox {

// Prints the common diagnostic: "Exception occurred in file: F, line: L" and
// "Exception details: TEXT" to standard output.
void print_exception(const std::exception& e, const std::source_location& where);
void print_exception(const std::string& text, const std::source_location& where);

// Ends the process for a requested exit or an interrupt that reached a C frame.
[[noreturn]] void end_process(int status);

// Runs body; on an ordinary failure calls on_failure(const std::exception&) and returns its value.
template <class Body, class OnFailure>
auto guard_with(Body&& body, OnFailure&& on_failure) noexcept -> std::invoke_result_t<Body> {
    try {
        return std::forward<Body>(body)();
    } catch (const Exit& e) {
        end_process(e.status);
    } catch (const Interrupt&) {
        end_process(130);
    } catch (const std::exception& e) {
        return on_failure(e);
    } catch (...) {
        return on_failure(std::runtime_error("unknown failure"));
    }
}

// Runs body; on an ordinary failure prints the common diagnostic and returns fallback.
template <class Body, class R = std::invoke_result_t<Body>>
    requires(!std::is_void_v<R>)
R guard(Body&& body, R fallback, std::source_location where = std::source_location::current()) noexcept {
    return guard_with(std::forward<Body>(body), [&](const std::exception& e) {
        print_exception(e, where);
        return fallback;
    });
}

template <class Body>
    requires std::is_void_v<std::invoke_result_t<Body>>
void guard(Body&& body, std::source_location where = std::source_location::current()) noexcept {
    guard_with(std::forward<Body>(body), [&](const std::exception& e) { print_exception(e, where); });
}

} // namespace nerox
