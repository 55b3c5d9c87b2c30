#pragma once

// Desktop notifications of the package layer, always on the session bus.

#include <string>

namespace pkgbridge {

// Posts one notification (title, message as given, icon of the store, 5 seconds) to the
// notification service and waits for its reply. Every failure (no session bus, no service, an
// error reply, the call's time-out) reaches the caller.
void send_notification(const std::string& title, const std::string& message);

} // namespace pkgbridge
