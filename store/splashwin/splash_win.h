#pragma once

// SplashWin, the loading screen's window: a pulsing progress bar. Type name "splashwin", template
// "neroxstore_banner.ui".

#include <adwaita.h>
#include <gtk/gtk.h>
#include <string_view>

G_BEGIN_DECLS
#define SPLASH_TYPE_WIN (splash_win_get_type())
G_DECLARE_FINAL_TYPE(SplashWin, splash_win, SPLASH, WIN, AdwApplicationWindow)
G_END_DECLS

struct _SplashWin {
    AdwApplicationWindow parent_instance;
    GtkProgressBar* wait_pulser;
};

namespace splashwin {

// Registers the window class with its template, which is read now; a missing or unreadable
// template file fails here.
void register_types(std::string_view parent_path);

// A new window of the application, not yet sized or shown, whose progress bar pulses every
// 60 milliseconds for as long as the window lives.
SplashWin* make_splash_win(GtkApplication* application);

} // namespace splashwin
