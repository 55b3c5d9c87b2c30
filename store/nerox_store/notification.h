#pragma once

#include <exception>
#include <string>

namespace nerox_store {

// Shows a desktop notification for the store itself. On the Plasma desktop (DESKTOP_SESSION,
// lower-cased, contains "plasma") notifyhelper shows it, with "<" and ">" taken out of the message,
// and the call waits for the helper to end, at most 35 seconds; a helper that cannot be
// started is not reported. Elsewhere Notify is called on the session bus and its failures reach
// the caller. DESKTOP_SESSION not set is a failure (KeyError).
void send_notification(const std::string& title, const std::string& message);

// Shows a failure under the title: first the system's text of its error number; when it has none,
// or that notification fails, the failure's own text. Both with credentials masked. A failure of
// the second notification reaches the caller.
void send_failure_notification(const std::string& title, const std::exception& failure);

} // namespace nerox_store
