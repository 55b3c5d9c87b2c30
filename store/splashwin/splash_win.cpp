#include "splash_win.h"

#include "nerox/guard.h"
#include "nerox/template.h"

namespace {

constexpr guint PULSE_INTERVAL_MS = 60;

// The timer holds its own reference to the window, so that a window closed by the user is never
// disposed while its timer runs: the timer ends when the window leaves the screen for good
// (gtk_window_destroy unrealizes it), which lets the window go.
void end_timer_with_window(GtkWidget*, gpointer source_id) {
    g_source_remove(GPOINTER_TO_UINT(source_id));
}

gboolean on_progress_group_action_app(gpointer user_data) {
    auto* self = static_cast<SplashWin*>(user_data);
    return nerox::guard(
        [&]() -> gboolean {
            gtk_progress_bar_pulse(self->wait_pulser);
            return G_SOURCE_CONTINUE;
        },
        gboolean(G_SOURCE_CONTINUE));
}

} // namespace

NEROX_DEFINE_TEMPLATE_TYPE(SplashWin, splash_win, ADW_TYPE_APPLICATION_WINDOW, "splashwin")

static void splash_win_class_init(SplashWinClass*) {}

static void splash_win_init(SplashWin*) {}

namespace splashwin {

void register_types(std::string_view parent_path) {
    nerox::ui::register_template_class(
        splash_win_get_type(), parent_path,
        {"neroxstore_banner.ui", {NEROX_TEMPLATE_CHILD(SplashWin, wait_pulser)}});
}

SplashWin* make_splash_win(GtkApplication* application) {
    auto* self = SPLASH_WIN(g_object_new(SPLASH_TYPE_WIN, "application", application, nullptr));
    guint timer = g_timeout_add_full(G_PRIORITY_DEFAULT, PULSE_INTERVAL_MS, on_progress_group_action_app,
                                     g_object_ref(self), g_object_unref);
    g_signal_connect(self, "unrealize", G_CALLBACK(end_timer_with_window), GUINT_TO_POINTER(timer));
    return self;
}

} // namespace splashwin
