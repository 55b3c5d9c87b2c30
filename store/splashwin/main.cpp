// The loading screen: a window with a pulsing progress bar, shown while the store starts, until
// the store kills this process or the user closes the window.

#include "nerox/errors.h"
#include "nerox/guard.h"
#include "nerox/paths.h"
#include "nerox/preamble.h"
#include "nerox/repr.h"
#include "splash_win.h"

#include <iostream>
#include <string>

namespace {

// The installation folder; this program loads none of the store's modules that would give it.
std::string PARENT_PATH;

constexpr int WINDOW_WIDTH = 400;
constexpr int WINDOW_HEIGHT = 200;

// Runs after the application's own start-up has initialised the toolkit.
void on_startup(GApplication* application, gpointer) {
    nerox::guard([&] {
        adw_style_manager_set_color_scheme(adw_application_get_style_manager(ADW_APPLICATION(application)),
                                           ADW_COLOR_SCHEME_FORCE_LIGHT);
    });
}

// Every activation, also one handed over by a second start, shows one more window.
void on_activate(GApplication* application, gpointer) {
    nerox::guard([&] {
        SplashWin* window = splashwin::make_splash_win(GTK_APPLICATION(application));
        gtk_window_set_default_size(GTK_WINDOW(window), WINDOW_WIDTH, WINDOW_HEIGHT);
        gtk_window_present(GTK_WINDOW(window));
    });
}

void run() {
    auto* application = adw_application_new("org.nerox.store.banner", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(application, "startup", G_CALLBACK(on_startup), nullptr);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
    // Nothing of the command line reaches the application; its status is not used.
    g_application_run(G_APPLICATION(application), 0, nullptr);
    g_object_unref(application);
}

} // namespace

int main() {
    try {
        nerox::run_startup_preamble();
        PARENT_PATH = std::string(nerox::paths::PARENT_PATH);
        splashwin::register_types(PARENT_PATH);
    } catch (const std::exception& failure) {
        std::cerr << nerox::describe_failure(failure) << std::endl;
        return 1;
    }
    run();
    return 0;
}
