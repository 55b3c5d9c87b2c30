#include "pkgbridge/notify.h"

#include "constants/constants.h"
#include "nerox/desktop_notify.h"
#include "nerox/errors.h"
#include "nerox/gref.h"

#include <gio/gio.h>
#include <mutex>

namespace pkgbridge {

namespace {

// GIO keeps its session-bus singleton only while someone holds a reference: without one, every
// notification would open, authenticate and close a connection of its own. The layer holds one
// for the life of the process (never released: pool threads may still notify while the process
// ends), so that one connection serves every call; a failed attempt is tried again next time.
void hold_session_bus() {
    static std::mutex mutex;
    static GDBusConnection* bus = nullptr;
    std::lock_guard lock(mutex);
    if (bus)
        return;
    nerox::OutError error;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (!bus)
        nerox::throw_gerror(error.release());
}

} // namespace

// GDBus dispatches on GLib's main contexts by itself: no main loop has to be made the binding's
// default before the call.
void send_notification(const std::string& title, const std::string& message) {
    hold_session_bus();
    nerox::notify_on_session_bus(constants::tr("Nerox store"), title, message);
}

} // namespace pkgbridge
