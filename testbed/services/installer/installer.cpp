// Stand-in for the installer service and its starter on the system bus. It answers every call
// addressed to its objects, with or without an interface name and whatever the signature, as
// its script says, and journals each call before answering it.

#include "bus_service.h"
#include "journal.h"
#include "script.h"
#include "variant_json.h"

#include <csignal>
#include <cstring>
#include <gio/gio.h>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using namespace testbed;
using namespace testbed::installer;
using MessagePtr = std::shared_ptr<GDBusMessage>;

// Texts of at least this many characters that end in '=' are treated as credentials by
// journal_text, even when they do not match the configured one.
constexpr std::size_t CREDENTIAL_MIN_LENGTH = 500;

// Process-wide state, because the bus filter and the main-loop callbacks receive no user data;
// connection and unique_name are filled in by main's connect step, and script, journal and
// credential by its prepare step.
struct Service {
    GDBusConnection* connection = nullptr;
    // Read by the bus filter in GDBus's worker thread: set before the filter is installed and
    // owned by the connection, which lives until the process ends.
    const char* unique_name = nullptr;
    Script script;
    std::unique_ptr<Journal> journal;
    // Empty unless --credential names a file; journal_text can then mark no text as accepted.
    std::optional<std::string> credential;
};

Service service;

// The only place where a text argument becomes journal text: the client credential, and any
// text that looks like one, never reaches the journal.
std::string journal_text(std::string_view text) {
    if (service.credential && text == *service.credential)
        return "<credential: accepted>";
    // Example: with a credential loaded, a 600-character text ending in '=' that differs from it
    // is journaled as "<credential: rejected>"; with none loaded, as "<credential: unchecked>". A
    // matching credential of any length is caught by the check above first.
    if (text.size() >= CREDENTIAL_MIN_LENGTH && text.ends_with('='))
        return service.credential ? "<credential: rejected>" : "<credential: unchecked>";
    return std::string(text);
}

const char* or_empty(const char* text) {
    return text ? text : "";
}

// Matches both well-known names and the connection's unique name, since callers may address
// either; a message with no destination is not ours.
bool is_our_destination(const char* destination) {
    return destination &&
           (std::strcmp(destination, INSTALLER_NAME) == 0 || std::strcmp(destination, STARTER_NAME) == 0 ||
            std::strcmp(destination, service.unique_name) == 0);
}

bool is_our_path(const char* path) {
    return path && (std::strcmp(path, INSTALLER_PATH) == 0 || std::strcmp(path, STARTER_PATH) == 0);
}

// Writes one JSON object per call with keys in a fixed order; missing header fields become empty
// texts, except interface, which becomes null so that a call without one can be told apart from an
// empty name.
void journal_call(GDBusMessage* call) {
    nlohmann::ordered_json line;
    const char* interface = g_dbus_message_get_interface(call);
    GVariant* body = g_dbus_message_get_body(call);
    line["sender"] = or_empty(g_dbus_message_get_sender(call));
    line["destination"] = or_empty(g_dbus_message_get_destination(call));
    line["path"] = or_empty(g_dbus_message_get_path(call));
    line["interface"] = interface ? nlohmann::ordered_json(interface) : nullptr;
    line["method"] = or_empty(g_dbus_message_get_member(call));
    line["signature"] = or_empty(g_dbus_message_get_signature(call));
    // Text arguments pass through journal_text, so credentials are masked; a call without a body
    // journals an empty args array.
    line["args"] = body ? variant_to_json(body, journal_text) : nlohmann::ordered_json::array();
    service.journal->write(line);
}

// A reply built for a call that asked for none is dropped here and its reference released, so
// every answer path can build its reply unconditionally.
void send_reply(GDBusMessage* call, GDBusMessage* reply) {
    if (g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) {
        g_object_unref(reply);
        return;
    }
    send_message(service.connection, reply);
}

void reply_error(GDBusMessage* call, const char* name, const std::string& text) {
    send_reply(call, g_dbus_message_new_method_error_literal(call, name, text.c_str()));
}

void reply_value(GDBusMessage* call, GVariant* value) {
    GDBusMessage* reply = g_dbus_message_new_method_reply(call);
    g_dbus_message_set_body(reply, value);
    send_reply(call, reply);
}

std::optional<std::string> machine_id() {
    // The two usual locations are tried in order; the first that can be read and is not empty
    // after trimming whitespace wins.
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        gchar* text = nullptr;
        if (g_file_get_contents(file, &text, nullptr, nullptr)) {
            std::string id = g_strstrip(text);
            g_free(text);
            if (!id.empty())
                return id;
        }
    }
    return std::nullopt;
}

// The bus's own interfaces: Peer as any connection offers it, the others refused, since the
// stand-in has no fixed set of members to describe.
void answer_bus_interface(GDBusMessage* call, const std::string& interface, const std::string& member) {
    // Ping's answer is an empty body, signature ().
    if (interface == "org.freedesktop.DBus.Peer" && member == "Ping")
        return reply_value(call, g_variant_new_tuple(nullptr, 0));
    if (interface == "org.freedesktop.DBus.Peer" && member == "GetMachineId") {
        if (auto id = machine_id())
            return reply_value(call, g_variant_new("(s)", id->c_str()));
        return reply_error(call, "org.freedesktop.DBus.Error.Failed", "no machine id on this system");
    }
    reply_error(call, "org.freedesktop.DBus.Error.UnknownInterface",
                "the installer stand-in does not offer " + interface + "." + member);
}

void answer_member(const MessagePtr& call, const std::string& member) {
    auto entry = service.script.methods.find(member);
    // An unscripted member gets an all-default MethodScript: no delay, no error and a null reply,
    // which respond turns into default_reply(member).
    MethodScript how = entry == service.script.methods.end() ? MethodScript{} : entry->second;
    // With no_reply the call is journaled but never answered, though handle_call still schedules
    // the signals this member triggers.
    if (how.no_reply)
        return;
    // Captures call, how and member by value, so a delayed answer still holds the message and the
    // script entry after answer_member returns; exit wins over error, and error over reply.
    auto respond = [call, how, member] {
        // The main loop's own end closes the connection, so the bus tells the caller that the
        // call will get no reply.
        if (how.exit)
            raise(SIGTERM);
        else if (how.error)
            reply_error(call.get(), how.error->c_str(), how.message);
        else
            reply_value(call.get(), (how.reply ? how.reply : default_reply(member)).get());
    };
    // Example: a delay of 2.5 answers two and a half seconds later while the caller waits; 0
    // answers at once.
    if (how.delay > 0)
        call_later(how.delay, respond);
    else
        respond();
}

void emit(const SignalScript& signal) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(service.connection, nullptr, signal.path.c_str(),
                                       signal.interface.c_str(), signal.member.c_str(), signal.args.get(),
                                       &error)) {
        // A failed emission is reported on stderr and does not stop the service.
        std::cerr << "cannot emit " << signal.member << ": " << error->message << std::endl;
        g_error_free(error);
    }
}

// Startup passes nullopt and so schedules only signals without "on"; a call passes its member and
// schedules every signal whose "on" equals it, again on each call, with after counted from that
// moment.
void schedule_signals(const std::optional<std::string>& trigger) {
    for (const SignalScript& signal : service.script.signals)
        if (signal.on == trigger)
            call_later(signal.after, [signal] { emit(signal); });
}

void handle_call(const MessagePtr& call) {
    // Journaling comes first, so calls to unknown objects and to the bus interfaces are recorded
    // too.
    journal_call(call.get());
    const char* path = g_dbus_message_get_path(call.get());
    const char* interface = g_dbus_message_get_interface(call.get());
    std::string member = or_empty(g_dbus_message_get_member(call.get()));
    if (!is_our_path(path))
        return reply_error(call.get(), "org.freedesktop.DBus.Error.UnknownObject",
                           std::string("no object at ") + or_empty(path));
    // Only calls naming a bus interface go there; a call with no interface, or with any other
    // interface, is answered by the script under its member name alone.
    if (interface && g_str_has_prefix(interface, "org.freedesktop.DBus."))
        return answer_bus_interface(call.get(), interface, member);
    answer_member(call, member);
    // Unknown paths and bus interfaces returned above and trigger no signals; here a reply sent at
    // once has already left before any signal this call triggers is scheduled.
    schedule_signals(member);
}

// Runs in GDBus's worker thread: takes the calls addressed to us away from GDBus's own
// dispatch, which would refuse those without an interface, and hands them to the main loop.
GDBusMessage* take_our_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    // Replies, signals, outgoing messages and calls for other names are returned untouched for
    // GDBus to handle as usual.
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        !is_our_destination(g_dbus_message_get_destination(message)))
        return message;
    // handle_call runs on the default main context rather than in this thread, so the service
    // state is only touched from the main loop.
    GSource* source = g_idle_source_new();
    // Raised from idle to default priority so queued calls are not held back behind other
    // default-priority events.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            auto* call = static_cast<GDBusMessage*>(data);
            guarded("a call",
                    [call] { handle_call(MessagePtr(G_DBUS_MESSAGE(g_object_ref(call)), g_object_unref)); });
            return G_SOURCE_REMOVE;
        },
        message, g_object_unref);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
    // Returning null takes the message out of GDBus's dispatch; the source now holds the reference
    // the filter was given.
    return nullptr;
}

std::string read_credential(const char* file) {
    gchar* text = nullptr;
    GError* error = nullptr;
    if (!g_file_get_contents(file, &text, nullptr, &error)) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot read the credential: " + message);
    }
    std::string credential = text;
    g_free(text);
    // Trailing line ends are stripped so a file written with a final newline still matches the
    // text a client sends; "abc=\r\n" becomes "abc=".
    while (!credential.empty() && (credential.back() == '\n' || credential.back() == '\r'))
        credential.pop_back();
    // A file of only line ends is refused as well, since an empty credential would match every
    // empty text argument.
    if (credential.empty())
        throw std::runtime_error(std::string("the credential file ") + file + " is empty");
    return credential;
}

struct Options {
    gchar* journal = nullptr;
    gchar* script = nullptr;
    gchar* credential = nullptr;
};

// Returns false when the command line cannot be parsed, and main then exits with status 2.
bool parse_options(int& argc, char**& argv, Options& options) {
    return parse_command_line("testbed-installer", "- installer service stand-in",
                              "Append a JSON line per call to FILE", options.journal,
                              {{"script", 0, 0, G_OPTION_ARG_FILENAME, &options.script,
                                "Answer calls and emit signals as FILE says", "FILE"},
                               {"credential", 0, 0, G_OPTION_ARG_FILENAME, &options.credential,
                                "The client credential to accept, one text in FILE", "FILE"}},
                              argc, argv);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options))
        return 2;
    // Script and credential are optional; without a script every member gets its default reply,
    // and an unreadable or malformed file throws std::runtime_error.
    auto prepare = [&] {
        if (options.script)
            service.script = Script::load(options.script);
        if (options.credential)
            service.credential = read_credential(options.credential);
        service.journal = std::make_unique<Journal>(options.journal);
    };
    auto connect = [] {
        service.connection = connect_bus(G_BUS_TYPE_SYSTEM);
        service.unique_name = g_dbus_connection_get_unique_name(service.connection);
        // The filter goes in before any name is requested, so no call sent to a newly owned name
        // can reach GDBus's dispatch first.
        g_dbus_connection_add_filter(service.connection, take_our_calls, nullptr, nullptr);
        // The starter's name last: once it is owned, both services answer.
        request_name(service.connection, INSTALLER_NAME);
        request_name(service.connection, STARTER_NAME);
        // Signals without "on" are timed from here, after both names are owned.
        schedule_signals(std::nullopt);
        return service.connection;
    };
    return run_stand_in("testbed-installer", prepare, connect);
}
