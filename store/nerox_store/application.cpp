#include "application.h"

#include "activation.h"
#include "constants/constants.h"
#include "nerox/errors.h"
#include "nerox/gref.h"
#include "nerox/guard.h"
#include "nerox/repr.h"
#include "processes.h"

#include <adwaita.h>
#include <csignal>
#include <glib-unix.h>
#include <iostream>

namespace nerox_store {

namespace {

constexpr const char* FIRST_ID = "org.nerox.store";
constexpr const char* FALLBACK_ID = "org.nerox.extra.store";
constexpr const char* STORE_PROCESS_TEXT = "store/__init__";

struct Attempt {
    std::string flag;
    GApplication* application = nullptr;
    bool interrupted = false;
};

// The style manager exists once the application's own start-up has initialised the toolkit;
// this handler runs after that class handler.
void on_startup(GApplication* application, gpointer) {
    nerox::guard([&] {
        adw_style_manager_set_color_scheme(adw_application_get_style_manager(ADW_APPLICATION(application)),
                                           ADW_COLOR_SCHEME_FORCE_LIGHT);
    });
}

// A failure of the activation never reaches main: it is written to standard error and the
// application goes on, as failures of signal handlers are.
void on_activate_signal(GApplication* application, gpointer data) {
    nerox::guard_with([&] { on_activate(GTK_APPLICATION(application), static_cast<Attempt*>(data)->flag); },
                      [](const std::exception& e) { std::cerr << nerox::describe_failure(e) << std::endl; });
}

gboolean on_interrupt(gpointer data) {
    auto* attempt = static_cast<Attempt*>(data);
    attempt->interrupted = true;
    g_application_quit(attempt->application);
    return G_SOURCE_CONTINUE;
}

// Creates, sets up and runs one application object. A failure to register it under its id is
// raised; the run's status is not looked at. With watch_interrupt, SIGINT quits the run and is
// recorded in the attempt; without, it keeps its default action.
void run_application(const char* id, GApplicationFlags flags, Attempt& attempt, bool watch_interrupt) {
    auto application = nerox::Ref<AdwApplication>::take(adw_application_new(id, flags));
    auto* app = G_APPLICATION(application.get());
    g_signal_connect(app, "startup", G_CALLBACK(on_startup), nullptr);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate_signal), &attempt);
    attempt.application = app;
    guint interrupt_source = watch_interrupt ? g_unix_signal_add(SIGINT, on_interrupt, &attempt) : 0;
    auto stop_watching = [&] {
        if (interrupt_source)
            g_source_remove(interrupt_source);
        interrupt_source = 0;
    };
    nerox::OutError error;
    if (!g_application_register(app, nullptr, error.out())) {
        stop_watching();
        attempt.application = nullptr;
        nerox::throw_gerror(error.release());
    }
    g_application_run(app, 0, nullptr);
    stop_watching();
    attempt.application = nullptr;
}

[[noreturn]] void end_after_interrupt() {
    std::cout << "\nПрервано пользователем" << std::endl;
    if (constants::the_dbus_starter)
        constants::call_sync(constants::the_dbus_starter.get(), "stop");
    throw nerox::Exit{1};
}

} // namespace

void main(const std::string& flag) {
    Attempt first{flag};
    try {
        run_application(FIRST_ID, GApplicationFlags(G_APPLICATION_ALLOW_REPLACEMENT | G_APPLICATION_REPLACE),
                        first, true);
    } catch (const std::exception&) {
        std::cout << "старт с базовым ID неуспешный application_id=\"org.nerox.store\",\n"
                     "вероятно предыдущий запуск утилиты был неуспешный\n"
                     "необходимо проверить логи по пути /var/tmp/nerox-dnf/\n"
                     "пробуем application_id=\"org.nerox.extra.store\""
                  << std::endl;
        Attempt second{flag};
        try {
            run_application(FALLBACK_ID, G_APPLICATION_DEFAULT_FLAGS, second, false);
        } catch (const std::exception& failure) {
            std::cout << failure.what() << std::endl;
            stop_loading_screen();
            kill_processes_matching(STORE_PROCESS_TEXT);
            // Only a store installed under another name survives its own kill.
            throw nerox::Exit{1};
        }
        return;
    }
    if (first.interrupted)
        end_after_interrupt();
}

} // namespace nerox_store
