#pragma once

// The installer-window package: two window kinds and the call that hands a request to an installer
// window. It is installed apart from the store and loaded at run time; these are the C entry points
// it exports.

#include <gtk/gtk.h>

extern "C" {
// An installer window ("NeroxInstaller") or an extra-dependencies window ("NeroxInstallerExtra"),
// an application window of the given application.
typedef GtkWidget* (*quillet_window_new_fn)(GtkApplication* application);
// A named child of either window: "deps_deny_button", "deps_accept_button", "deps_close_button".
typedef GtkWidget* (*quillet_window_get_child_fn)(GtkWidget* window, const char* name);
// Hands one request to an installer window. kwargs is an "a{sv}" dictionary of the named arguments
// ("rpm_path", "command", "education", "view_mode", "repofrompath", "repo", "check").
typedef void (*quillet_set_kwargs_fn)(GtkWidget* app, GVariant* kwargs);
// The handler of the extra window's accept button, given the caller's button and parent window.
typedef void (*quillet_accept_clicked_fn)(GtkWidget* window, GtkButton* clicked, GtkWidget* caller_button,
                                          GtkWidget* parent);
// Whether the user accepted in the extra window.
typedef gboolean (*quillet_get_return_value_fn)(GtkWidget* window);
}

namespace constants {

struct InstallerWindowPackage {
    quillet_window_new_fn NeroxInstaller = nullptr;
    quillet_window_new_fn NeroxInstallerExtra = nullptr;
    quillet_window_get_child_fn get_child = nullptr;
    quillet_set_kwargs_fn set_kwargs = nullptr;
    quillet_accept_clicked_fn on_accept_button_clicked = nullptr;
    quillet_get_return_value_fn get_return_value = nullptr;
};

} // namespace constants
