#include "notification.h"

#include "constants/constants.h"
#include "nerox/desktop_notify.h"
#include "nerox/errors.h"
#include "nerox/paths.h"
#include "nerox/repr.h"

#include <chrono>
#include <cstdlib>
#include <glib.h>
#include <sys/wait.h>
#include <thread>

namespace nerox_store {

namespace {

// notifyhelper ends by itself at most about 31 seconds after it started, whatever the
// notification server does; past this the store goes on without it.
constexpr auto notifyhelper_wait = std::chrono::seconds(35);

// No letter outside ASCII lower-cases into "plasma", so ASCII lower-casing decides as a full one.
bool is_plasma(const char* session) {
    g_autofree gchar* lower = g_ascii_strdown(session, -1);
    return std::string_view(lower).find("plasma") != std::string_view::npos;
}

std::string without_angle_brackets(std::string text) {
    std::erase_if(text, [](char c) { return c == '<' || c == '>'; });
    return text;
}

void notify_through_helper(const std::string& title, const std::string& text) {
    const std::string program = nerox::paths::system(nerox::paths::NOTIFYHELPER);
    const char* argv[] = {program.c_str(), "-t", title.c_str(), "-m", text.c_str(), nullptr};
    GPid pid = 0;
    if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                       nullptr, &pid, nullptr))
        return;
    const auto deadline = std::chrono::steady_clock::now() + notifyhelper_wait;
    while (waitpid(pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace

void send_notification(const std::string& title, const std::string& message) {
    const char* session = std::getenv("DESKTOP_SESSION");
    if (!session)
        throw nerox::Error("KeyError", "'DESKTOP_SESSION'");
    if (is_plasma(session))
        notify_through_helper(title, without_angle_brackets(message));
    else
        nerox::notify_on_session_bus(constants::tr("Nerox store"), title, message);
}

void send_failure_notification(const std::string& title, const std::exception& failure) {
    try {
        const auto* os = dynamic_cast<const nerox::OsError*>(&failure);
        if (!os || !os->strerror())
            throw nerox::Error("AttributeError", "the failure carries no system error text");
        send_notification(title, nerox::mask_credentials(*os->strerror()));
    } catch (const std::exception&) {
        send_notification(title, nerox::mask_credentials(failure.what()));
    }
}

} // namespace nerox_store
