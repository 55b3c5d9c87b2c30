/*
 * Sends one desktop notification by calling Notify on the session bus's notification service, with
 * the store icon and a fixed expiry. Every text is made valid UTF-8 first. A failure to reach the
 * bus or an error reply is thrown as an exception, and a remote error becomes a DBusException that
 * keeps its D-Bus error name.
 */
#include "nerox/desktop_notify.h"

#include "nerox/errors.h"
#include "nerox/gref.h"
#include "nerox/paths.h"

#include <gio/gio.h>

namespace nerox {

namespace {

constexpr const char* NOTIFICATIONS_NAME = "org.freedesktop.Notifications";
constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";
constexpr const char* NOTIFICATIONS_INTERFACE = "org.freedesktop.Notifications";
// Expiry in milliseconds, passed as the Notify method's last argument.
constexpr gint32 EXPIRE_TIMEOUT_MS = 5000;

// An error reply keeps its D-Bus error name: "org.freedesktop.DBus.Error.X: text".
[[noreturn]] void throw_bus_error(GError* error) {
    if (error && g_dbus_error_is_remote_error(error)) {
        g_autofree gchar* remote = g_dbus_error_get_remote_error(error);
        // The remote name is read before stripping, and stripping leaves only the readable text in
        // the message.
        g_dbus_error_strip_remote_error(error);
        std::string text = std::string(remote) + ": " + error->message;
        g_error_free(error);
        throw Error("DBusException", text);
    }
    throw_gerror(error);
}

// D-Bus carries only valid UTF-8: other bytes become replacement characters.
std::string valid_utf8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return text;
    g_autofree gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    return valid;
}

} // namespace

void notify_on_session_bus(const std::string& app_name, const std::string& title,
                           const std::string& message) {
    OutError error;
    auto bus = Ref<GDBusConnection>::take(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
    if (!bus)
        throw_gerror(error.release());
    const std::string icon = paths::system(paths::STORE_ICON);
    // Replaces-id 0 asks for a new notification rather than an update. Actions and hints are
    // empty, and the call consumes this floating tuple.
    GVariant* args =
        g_variant_new("(susss@as@a{sv}i)", valid_utf8(app_name).c_str(), 0u, icon.c_str(),
                      valid_utf8(title).c_str(), valid_utf8(message).c_str(), g_variant_new_strv(nullptr, 0),
                      g_variant_new("a{sv}", nullptr), EXPIRE_TIMEOUT_MS);
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_INTERFACE, "Notify", args,
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out());
    if (!reply)
        throw_bus_error(error.release());
    // The reply holds only the new notification's id, which is not used.
    g_variant_unref(reply);
}

} // namespace nerox
