#pragma once

#include <functional>
#include <gio/gio.h>
#include <vector>

namespace testbed {

// The bus of that type as a connection that stays alive, and does not end the process, when
// the bus goes away; throws std::runtime_error when there is no bus.
GDBusConnection* connect_bus(GBusType type);

// Takes a well-known name without queueing for it; throws std::runtime_error saying why the
// bus did not grant it (another owner, or its policy denies it).
void request_name(GDBusConnection* connection, const char* name);

// Runs a stand-in: prepare() reads its files (a failure exits with 2), connect() joins the bus
// and takes the names (a failure exits with 1), then the main loop runs until SIGTERM or SIGINT
// arrives or the bus connection closes (exit 0). Failures are reported on stderr.
int run_stand_in(const char* program, const std::function<void()>& prepare,
                 const std::function<GDBusConnection*()>& connect);

// Runs body on the main context once, the given seconds from now; returns the timer's source id.
guint call_later(double seconds, std::function<void()> body);

// Runs body and reports a failure on stderr: no exception may unwind into a GLib frame.
void guarded(const char* what, const std::function<void()>& body) noexcept;

// Sends a message on the connection, reporting a failure on stderr. Takes the message.
void send_message(GDBusConnection* connection, GDBusMessage* message);

// Parses the command line of a stand-in: the required --journal FILE and its own options.
// Reports a bad option, a stray argument or a missing journal on stderr, after the program's
// name, and returns false.
bool parse_command_line(const char* program, const char* summary, const char* journal_help, gchar*& journal,
                        std::vector<GOptionEntry> options, int& argc, char**& argv);

} // namespace testbed
