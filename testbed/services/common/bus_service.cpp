/*
 * Shared plumbing for the bus services: joining a bus and taking a well-known name, running a main
 * loop until SIGTERM, SIGINT or the connection closing, one-shot timers, sending messages and
 * parsing a command line that always carries --journal. run_stand_in calls prepare, then connect,
 * then runs the loop. Timer bodies go through guarded, so no C++ exception reaches a GLib frame.
 * GError values are turned into text by take_error, which also frees them.
 */
#include "bus_service.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <glib-unix.h>
#include <iostream>
#include <stdexcept>
#include <string>

namespace testbed {

namespace {

// Frees the error and returns its message, or "unknown failure" when there is none, so callers can
// build exception text without leaking it.
std::string take_error(GError* error) {
    std::string text = error ? error->message : "unknown failure";
    g_clear_error(&error);
    return text;
}

// Returns G_SOURCE_CONTINUE so that the source stays attached; run_stand_in removes it by id
// afterwards, and that removal must find it still there.
gboolean quit_loop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_CONTINUE;
}

void on_closed(GDBusConnection*, gboolean, GError* error, gpointer loop) {
    std::cerr << "the bus connection closed" << (error ? std::string(": ") + error->message : "")
              << std::endl;
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

// Runs body; reports its failure on stderr after the program's name and returns false.
bool succeeds(const char* program, const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << std::endl;
        return false;
    }
}

} // namespace

GDBusConnection* connect_bus(GBusType type) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(type, nullptr, &error);
    if (!connection)
        throw std::runtime_error("cannot connect to the " +
                                 std::string(type == G_BUS_TYPE_SYSTEM ? "system" : "session") +
                                 " bus: " + take_error(error));
    // Connections from g_bus_get_sync end the process when the bus goes away; turning this off
    // lets the "closed" handler quit the loop and run_stand_in return 0.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return connection;
}

void request_name(GDBusConnection* connection, const char* name) {
    // D-Bus RequestName flag and replies: with DO_NOT_QUEUE an owned name answers EXISTS (3)
    // rather than IN_QUEUE (2), and both of those lead to the throw below.
    constexpr guint32 DO_NOT_QUEUE = 4;
    constexpr guint32 PRIMARY_OWNER = 1, ALREADY_OWNER = 4;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr, &error);
    if (!reply)
        throw std::runtime_error(std::string("cannot own the name ") + name + ": " + take_error(error));
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    if (result != PRIMARY_OWNER && result != ALREADY_OWNER)
        throw std::runtime_error(std::string("cannot own the name ") + name + ": another connection owns it");
}

int run_stand_in(const char* program, const std::function<void()>& prepare,
                 const std::function<GDBusConnection*()>& connect) {
    if (!succeeds(program, prepare))
        return 2;
    GDBusConnection* connection = nullptr;
    if (!succeeds(program, [&] { connection = connect(); }))
        return 1;
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    guint term = g_unix_signal_add(SIGTERM, quit_loop, loop);
    guint interrupt = g_unix_signal_add(SIGINT, quit_loop, loop);
    gulong closed = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), loop);
    // The connection may have closed before the handler was attached; "closed" would then never
    // fire and the loop would run forever.
    if (!g_dbus_connection_is_closed(connection))
        g_main_loop_run(loop);
    g_signal_handler_disconnect(connection, closed);
    g_source_remove(term);
    g_source_remove(interrupt);
    g_main_loop_unref(loop);
    return 0;
}

// The body lives on the heap until the destroy notify frees it, whether the timer fires or its
// source is removed. Negative delays clamp to zero and milliseconds are rounded: 0.0015 s gives
// lround(1.5) = 2 ms.
guint call_later(double seconds, std::function<void()> body) {
    auto* held = new std::function<void()>(std::move(body));
    auto ms = static_cast<guint>(std::lround(std::max(0.0, seconds) * 1000));
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, ms,
        [](gpointer data) -> gboolean {
            guarded("a timer", *static_cast<std::function<void()>*>(data));
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void guarded(const char* what, const std::function<void()>& body) noexcept {
    try {
        body();
    } catch (const std::exception& e) {
        std::cerr << "failure in " << what << ": " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "unknown failure in " << what << std::endl;
    }
}

void send_message(GDBusConnection* connection, GDBusMessage* message) {
    GError* error = nullptr;
    if (!g_dbus_connection_send_message(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, &error))
        std::cerr << "cannot send a message: " << take_error(error) << std::endl;
    g_object_unref(message);
}

// options is taken by value, so the caller's vector is untouched; the empty entry appended is the
// terminator GOption requires. journal must start null for the required check to mean anything.
// After parsing, argc counts the program name plus leftovers, so "prog extra" leaves argc 2 and
// reports "extra".
bool parse_command_line(const char* program, const char* summary, const char* journal_help, gchar*& journal,
                        std::vector<GOptionEntry> options, int& argc, char**& argv) {
    options.insert(options.begin(), {"journal", 0, 0, G_OPTION_ARG_FILENAME, &journal, journal_help, "FILE"});
    options.push_back({});
    GOptionContext* context = g_option_context_new(summary);
    g_option_context_add_main_entries(context, options.data(), nullptr);
    GError* error = nullptr;
    bool ok = g_option_context_parse(context, &argc, &argv, &error);
    g_option_context_free(context);
    if (!ok) {
        std::cerr << program << ": " << take_error(error) << std::endl;
        return false;
    }
    if (argc > 1) {
        std::cerr << program << ": unexpected argument " << argv[1] << std::endl;
        return false;
    }
    if (!journal) {
        std::cerr << program << ": --journal FILE is required" << std::endl;
        return false;
    }
    return true;
}

} // namespace testbed
