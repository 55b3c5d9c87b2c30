#pragma once

// A desktop notification posted to the notification service on the session bus.

#include <string>

namespace nerox {

// Calls Notify of "org.freedesktop.Notifications" with the application name, replaces id 0, the
// store's icon, the title and the message unchanged, no actions, no hints and a 5-second expiry,
// and waits for the reply (bounded by the bus's default time-out). Every failure (no session bus,
// no service, an error reply, the time-out) reaches the caller; the reply's id is not used.
void notify_on_session_bus(const std::string& app_name, const std::string& title, const std::string& message);

} // namespace nerox
