#pragma once

#include <gio/gio.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testbed::installer {

inline constexpr const char* INSTALLER_NAME = "org.nerox.local.Installer";
inline constexpr const char* INSTALLER_PATH = "/org/nerox/local/Installer";
inline constexpr const char* INSTALLER_INTERFACE = "org.nerox.local.Installer";
inline constexpr const char* STARTER_NAME = "org.nerox.installer.Starter";
inline constexpr const char* STARTER_PATH = "/org/nerox/installer/Starter";

using VariantPtr = std::shared_ptr<GVariant>;

// How calls of one member are answered, on either object.
struct MethodScript {
    VariantPtr reply; // null: the member's built-in reply
    std::optional<std::string> error;
    std::string message;
    double delay = 0;
    bool no_reply = false;
    // The stand-in ends instead of answering, as a service that goes away in mid-call.
    bool exit = false;
};

// A signal broadcast once, `after` seconds from the start, or after every call of `on`.
struct SignalScript {
    std::string member;
    VariantPtr args;
    std::string path = INSTALLER_PATH;
    std::string interface = INSTALLER_INTERFACE;
    double after = 0;
    std::optional<std::string> on;
};

struct Script {
    std::map<std::string, MethodScript> methods;
    std::vector<SignalScript> signals;

    // Reads and checks a script file; throws std::runtime_error naming the file and the bad member.
    static Script load(const std::string& file);
};

// The reply a member gets without a script: a tuple of one text.
VariantPtr default_reply(std::string_view member);

} // namespace testbed::installer
