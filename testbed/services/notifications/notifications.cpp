// Stand-in for the desktop's notification service on the session bus. It journals every
// notification and the signals it emits, lets notifications expire, and can act as the user who
// clicks one of their actions.

#include "bus_service.h"
#include "journal.h"
#include "variant_json.h"

#include <gio/gio.h>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace testbed;
using nlohmann::ordered_json;

constexpr const char* NAME = "org.freedesktop.Notifications";
constexpr const char* PATH = "/org/freedesktop/Notifications";
constexpr const char* INTERFACE = "org.freedesktop.Notifications";

constexpr guint32 CLOSED_EXPIRED = 1, CLOSED_BY_USER = 2, CLOSED_BY_CALL = 3;
constexpr double DEFAULT_EXPIRY = 1.0;
constexpr double CLICK_DELAY = 0.2;

constexpr const char* INTERFACE_XML = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="protocol_version" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
</node>)";

struct Service {
    GDBusConnection* connection = nullptr;
    std::unique_ptr<Journal> journal;
    std::optional<std::string> invoke_action;
    guint32 next_id = 1;
    // The open notifications and the timer that ends each.
    std::map<guint32, guint> open;
};

Service service;

void emit(const char* member, GVariant* args, ordered_json line) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(service.connection, nullptr, PATH, INTERFACE, member, args, &error)) {
        std::cerr << "cannot emit " << member << ": " << error->message << std::endl;
        g_error_free(error);
        return;
    }
    service.journal->write(line);
}

void close_notification(guint32 id, guint32 reason) {
    service.open.erase(id);
    emit("NotificationClosed", g_variant_new("(uu)", id, reason),
         {{"signal", "NotificationClosed"}, {"id", id}, {"reason", reason}});
}

void click_action(guint32 id, const std::string& key) {
    emit("ActionInvoked", g_variant_new("(us)", id, key.c_str()),
         {{"signal", "ActionInvoked"}, {"id", id}, {"action", key}});
    close_notification(id, CLOSED_BY_USER);
}

bool has_action_key(const std::vector<std::string>& actions, const std::string& key) {
    for (std::size_t i = 0; i < actions.size(); i += 2)
        if (actions[i] == key)
            return true;
    return false;
}

void cancel_timer(guint32 id) {
    if (auto it = service.open.find(id); it != service.open.end())
        g_source_remove(it->second);
}

guint32 notify(GVariant* parameters) {
    const gchar *app_name, *icon, *summary, *body;
    const gchar** action_list;
    GVariant* hints;
    guint32 replaces_id;
    gint32 timeout;
    g_variant_get(parameters, "(&su&s&s&s^a&s@a{sv}i)", &app_name, &replaces_id, &icon, &summary, &body,
                  &action_list, &hints, &timeout);
    std::vector<std::string> actions(action_list,
                                     action_list + g_strv_length(const_cast<gchar**>(action_list)));
    g_free(action_list);

    guint32 id = replaces_id != 0 ? replaces_id : service.next_id++;
    service.next_id = std::max(service.next_id, id + 1);
    service.journal->write({{"id", id},
                            {"app_name", app_name},
                            {"replaces_id", replaces_id},
                            {"icon", icon},
                            {"summary", summary},
                            {"body", body},
                            {"actions", actions},
                            {"hints", variant_to_json(hints)},
                            {"timeout", timeout}});
    g_variant_unref(hints);

    cancel_timer(id);
    if (service.invoke_action && has_action_key(actions, *service.invoke_action))
        service.open[id] = call_later(CLICK_DELAY, [id] { click_action(id, *service.invoke_action); });
    else
        service.open[id] = call_later(timeout > 0 ? timeout / 1000.0 : DEFAULT_EXPIRY,
                                      [id] { close_notification(id, CLOSED_EXPIRED); });
    return id;
}

void handle_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    guarded(method, [&] {
        std::string name = method;
        if (name == "Notify") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", notify(parameters)));
        } else if (name == "CloseNotification") {
            guint32 id;
            g_variant_get(parameters, "(u)", &id);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // A notification that has already closed has nothing left to close.
            if (service.open.contains(id)) {
                cancel_timer(id);
                close_notification(id, CLOSED_BY_CALL);
            }
        } else if (name == "GetCapabilities") {
            const gchar* capabilities[] = {"actions", "body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "testbed-notifications", "nerox testbed", "1.0", "1.2"));
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                                  "no method %s", method);
        }
    });
}

void register_object() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(INTERFACE_XML, &error);
    g_assert_no_error(error);
    static const GDBusInterfaceVTable vtable = {handle_method, nullptr, nullptr, {}};
    guint id = g_dbus_connection_register_object(service.connection, PATH, node->interfaces[0], &vtable,
                                                 nullptr, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (id == 0) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot register " + std::string(PATH) + ": " + message);
    }
}

struct Options {
    gchar* journal = nullptr;
    gchar* invoke_action = nullptr;
};

bool parse_options(int& argc, char**& argv, Options& options) {
    return parse_command_line("testbed-notifications", "- notification service stand-in",
                              "Append a JSON line per notification and signal to FILE", options.journal,
                              {{"invoke-action", 0, 0, G_OPTION_ARG_STRING, &options.invoke_action,
                                "Click the action KEY of every notification that has it", "KEY"}},
                              argc, argv);
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options))
        return 2;
    if (options.invoke_action)
        service.invoke_action = options.invoke_action;
    auto prepare = [&] { service.journal = std::make_unique<Journal>(options.journal); };
    auto connect = [] {
        service.connection = connect_bus(G_BUS_TYPE_SESSION);
        register_object();
        request_name(service.connection, NAME);
        return service.connection;
    };
    return run_stand_in("testbed-notifications", prepare, connect);
}
