/*
 * Maps errno values to error kind names and builds OsError exceptions that carry the number, its
 * system text and a message. throw_os_error formats that message with the number, the system text
 * and an optional path. throw_gerror frees the GError it is given and throws a generic Error with
 * its message.
 */
#include "nerox/errors.h"

#include <cerrno>
#include <cstring>
#include <glib.h>

namespace nerox {

// EACCES and EPERM share one kind; any value not listed, zero included, gives "OSError".
std::string os_error_kind(int e) {
    switch (e) {
    case ENOENT: return "FileNotFoundError";
    case EEXIST: return "FileExistsError";
    case EACCES:
    case EPERM: return "PermissionError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    case ETIMEDOUT: return "TimeoutError";
    case ECONNREFUSED: return "ConnectionRefusedError";
    case ECONNRESET: return "ConnectionResetError";
    case EINTR: return "InterruptedError";
    case ESRCH: return "ProcessLookupError";
    case ECHILD: return "ChildProcessError";
    default: return "OSError";
    }
}

// An errno of 0 stores no system text rather than strerror(0).
OsError::OsError(int e, const std::string& text)
    : OsError(e, e ? std::optional<std::string>(std::strerror(e)) : std::nullopt, text) {}

// An empty kind means the one os_error_kind derives from e.
OsError::OsError(int e, std::optional<std::string> s, const std::string& text, std::string kind)
    : Error(kind.empty() ? os_error_kind(e) : std::move(kind), text), errno_(e), strerror_(std::move(s)) {}

void throw_os_error(int e, const std::string& path) {
    std::string text = "[Errno " + std::to_string(e) + "] " + std::strerror(e);
    if (!path.empty())
        text += ": '" + path + "'";
    throw OsError(e, text);
}

void throw_gerror(GError* error) {
    // The message is copied before the GError is freed; a null error still throws, with a fixed
    // text.
    std::string text = error ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    throw Error("GLib.GError", text);
}

} // namespace nerox
