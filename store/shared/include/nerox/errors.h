#pragma once

#include <glib.h>
#include <optional>
#include <stdexcept>
#include <string>

namespace nerox {

// An ordinary failure: a kind name ("ValueError", "KeyError", "GLib.Error", ...) and a text.
class Error : public std::runtime_error {
public:
    Error(std::string kind, const std::string& text) : std::runtime_error(text), kind_(std::move(kind)) {}
    const std::string& kind() const noexcept { return kind_; }
    std::string text() const { return what(); }

private:
    std::string kind_;
};

// An operating-system failure: it also carries errno and the system error text that belongs to
// it. The system text can be absent (no errno was known) or replaced by the code that raised it.
class OsError : public Error {
public:
    OsError(int error_number, const std::string& text);
    OsError(int error_number, std::optional<std::string> strerror, const std::string& text,
            std::string kind = {});

    int error_number() const noexcept { return errno_; }
    const std::optional<std::string>& strerror() const noexcept { return strerror_; }
    void set_strerror(std::optional<std::string> s) { strerror_ = std::move(s); }

private:
    int errno_;
    std::optional<std::string> strerror_;
};

// The kind name an operating-system failure of this errno gets ("FileNotFoundError", ...).
std::string os_error_kind(int error_number);

// Raises an OsError from the current errno, with the text "[Errno N] strerror: 'path'".
[[noreturn]] void throw_os_error(int error_number, const std::string& path = {});

// A failure from a GError: kind "GLib.GError", the error's message. Frees the error.
[[noreturn]] void throw_gerror(GError* error);

// A keyboard interrupt and a requested exit. They are not std::exceptions, so every handler that
// catches ordinary failures lets them pass.
struct Interrupt {};
struct Exit {
    int status;
};

} // namespace nerox
