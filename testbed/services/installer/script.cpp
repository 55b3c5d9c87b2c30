/*
 * Turns a JSON script file into a Script: a map from member name to how calls of it are answered,
 * and a list of signals to broadcast. load parses the file, then method_script and signal_script
 * build each entry through the small readers text_at, seconds_at and tuple_at, which each check
 * one value. Every check throws std::runtime_error whose text starts with a dotted location such
 * as "script s.json: methods.Ping.delay", so the first bad value stops the load. GVariant values
 * are kept in shared pointers through hold, and default_reply supplies the answer for members
 * without a scripted reply.
 */
#include "script.h"

#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace testbed::installer {

namespace {

using nlohmann::json;

[[noreturn]] void bad(const std::string& where, const std::string& what) {
    throw std::runtime_error(where + ": " + what);
}

VariantPtr hold(GVariant* value) {
    // g_variant_new and g_variant_parse return floating references; sinking makes the shared
    // pointer their owner, released through g_variant_unref.
    return VariantPtr(g_variant_ref_sink(value), g_variant_unref);
}

// Rejects any key outside the allowed list, so a misspelt option such as "dealy" fails the load
// instead of being ignored.
void only_keys(const json& object, const std::string& where, std::initializer_list<const char*> keys) {
    if (!object.is_object())
        bad(where, "must be an object");
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const char* k : keys)
            known = known || key == k;
        if (!known)
            bad(where, "unknown member \"" + key + "\"");
    }
}

// Callers check that the key is present first; object.at would otherwise throw nlohmann's own
// exception.
std::string text_at(const json& object, const char* key, const std::string& where) {
    if (!object.at(key).is_string())
        bad(where + "." + key, "must be a text");
    return object.at(key).get<std::string>();
}

double seconds_at(const json& object, const char* key, const std::string& where) {
    const json& value = object.at(key);
    // Zero is allowed and means no wait; any non-number, including a number written as text, is
    // refused.
    if (!value.is_number() || value.get<double>() < 0)
        bad(where + "." + key, "must be a number of seconds, not negative");
    return value.get<double>();
}

VariantPtr tuple_at(const json& object, const char* key, const std::string& where) {
    std::string text = text_at(object, key, where);
    GError* error = nullptr;
    // Parsed with no expected type, so the text must spell out its own types in GVariant text
    // form.
    GVariant* value = g_variant_parse(nullptr, text.c_str(), nullptr, nullptr, &error);
    if (!value) {
        std::string message = error->message;
        g_error_free(error);
        bad(where + "." + key, "not a GVariant text (" + message + ")");
    }
    // Held before the type check so the value is released when bad throws.
    VariantPtr tuple = hold(value);
    // Reply bodies and signal arguments must be tuples: "'ok'" is refused while "('ok',)" is
    // accepted.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE_TUPLE))
        bad(where + "." + key, "\"" + text + "\" is not a tuple, e.g. \"('ok',)\" or \"()\"");
    return tuple;
}

MethodScript method_script(const json& entry, const std::string& where) {
    only_keys(entry, where, {"reply", "error", "message", "delay", "no_reply", "exit"});
    // Keys are read independently, so one entry may set several; answer_member decides among them,
    // no_reply first, then exit, error and reply.
    MethodScript m;
    if (entry.contains("reply"))
        m.reply = tuple_at(entry, "reply", where);
    if (entry.contains("error")) {
        m.error = text_at(entry, "error", where);
        // Error names follow interface-name syntax, so "org.example.Error.Busy" passes and "Busy"
        // does not.
        if (!g_dbus_is_interface_name(m.error->c_str()))
            bad(where + ".error", "\"" + *m.error + "\" is not a D-Bus error name");
    }
    if (entry.contains("message"))
        m.message = text_at(entry, "message", where);
    if (entry.contains("delay"))
        m.delay = seconds_at(entry, "delay", where);
    if (entry.contains("no_reply")) {
        if (!entry.at("no_reply").is_boolean())
            bad(where + ".no_reply", "must be true or false");
        m.no_reply = entry.at("no_reply").get<bool>();
    }
    if (entry.contains("exit")) {
        if (!entry.at("exit").is_boolean())
            bad(where + ".exit", "must be true or false");
        m.exit = entry.at("exit").get<bool>();
    }
    return m;
}

SignalScript signal_script(const json& entry, const std::string& where) {
    only_keys(entry, where, {"member", "args", "path", "interface", "after", "on"});
    SignalScript s;
    if (!entry.contains("member"))
        bad(where, "needs a \"member\"");
    s.member = text_at(entry, "member", where);
    if (!g_dbus_is_member_name(s.member.c_str()))
        bad(where + ".member", "\"" + s.member + "\" is not a D-Bus member name");
    // Without args the signal carries an empty tuple.
    s.args = entry.contains("args") ? tuple_at(entry, "args", where) : hold(g_variant_new_tuple(nullptr, 0));
    if (entry.contains("path")) {
        s.path = text_at(entry, "path", where);
        if (!g_variant_is_object_path(s.path.c_str()))
            bad(where + ".path", "\"" + s.path + "\" is not an object path");
    }
    if (entry.contains("interface")) {
        s.interface = text_at(entry, "interface", where);
        if (!g_dbus_is_interface_name(s.interface.c_str()))
            bad(where + ".interface", "\"" + s.interface + "\" is not an interface name");
    }
    if (entry.contains("after"))
        s.after = seconds_at(entry, "after", where);
    if (entry.contains("on"))
        s.on = text_at(entry, "on", where);
    return s;
}

} // namespace

Script Script::load(const std::string& file) {
    std::ifstream in(file);
    if (!in)
        bad("script " + file, "cannot be read");
    // Parsing without exceptions yields a discarded value on bad syntax, reported here with the
    // file's name.
    json doc = json::parse(in, nullptr, false);
    if (doc.is_discarded())
        bad("script " + file, "is not valid JSON");
    only_keys(doc, "script " + file, {"methods", "signals"});
    Script script;
    if (doc.contains("methods")) {
        if (!doc["methods"].is_object())
            bad("script " + file + ": methods", "must be an object of members");
        for (const auto& [member, entry] : doc["methods"].items())
            script.methods[member] = method_script(entry, "script " + file + ": methods." + member);
    }
    if (doc.contains("signals")) {
        if (!doc["signals"].is_array())
            bad("script " + file + ": signals", "must be an array");
        // The array index goes into the location, e.g. "signals[2].member".
        for (std::size_t i = 0; i < doc["signals"].size(); ++i)
            script.signals.push_back(
                signal_script(doc["signals"][i], "script " + file + ": signals[" + std::to_string(i) + "]"));
    }
    return script;
}

VariantPtr default_reply(std::string_view member) {
    // Three member names get their own text and every other member gets "ok";
    // default_reply("check_deferred") yields ("no_deferred_updates",).
    const char* text = member == "status_auth"      ? "authorized"
                       : member == "check_deferred" ? "no_deferred_updates"
                       : member == "granteAuth"     ? "rules granted"
                                                    : "ok";
    return hold(g_variant_new("(s)", text));
}

} // namespace testbed::installer
