#pragma once

// NeroxStore, the store's main window: the navigation list on the left, the page stack on the
// right. Its template is "nerox_store.ui" in the installed window-template folder.

#include "nerox/gref.h"

#include <adwaita.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <string>

namespace common {

// The window's state in plain fields; the first values are the window's own.
struct NeroxStoreFields {
    // The name of the stack page that the window shows, and that a page returns to.
    std::string visible_child_name = "all_apps_page";
    // Set before the tiles of the all-applications page are added.
    bool all_app_page_children = false;
    // Whether the updater dialog may open when the store itself has an update.
    bool do_i_need_show_updater = true;
    // Whether the updates hold the store's own packages.
    bool do_i_need_self_update = false;
    // Whether the installer service holds deferred updates.
    bool has_pending_update = false;
    // The installer-service proxy of the shared state; null when the process has none.
    nerox::Ref<GDBusProxy> nerox_dnf;
};

} // namespace common

#define NEROX_TYPE_STORE (nerox_store_get_type())
G_DECLARE_FINAL_TYPE(NeroxStore, nerox_store, NEROX, STORE, AdwApplicationWindow)

struct _NeroxStore {
    AdwApplicationWindow parent_instance;
    // Template children.
    GtkStack* main_stack;
    GtkListBox* mainlistbox;
    GtkListBoxRow* all_apps_button;
    GtkListBoxRow* updates_app_button;
    common::NeroxStoreFields fields;
};

namespace common {

// The name of the updates page in main_stack (the other page is "all_apps_page").
inline constexpr const char* UPDATES_PAGE = "updates_page";

// A new main window for the application, which owns it; hidden until it is presented. Fails when
// the window template cannot be read.
NeroxStore* make_nerox_store(GtkApplication* application);

inline void present(NeroxStore* win) {
    gtk_window_present(GTK_WINDOW(win));
}
inline void maximize(NeroxStore* win) {
    gtk_window_maximize(GTK_WINDOW(win));
}
inline void fullscreen(NeroxStore* win) {
    gtk_window_fullscreen(GTK_WINDOW(win));
}

// Lays the pages out anew once the window's size has changed (after going full screen).
void delayed_layout_update(NeroxStore* win, bool fullscreen);

// Opens the updater for the store's own update. The updater dialog is a later addition of this
// module; until then there is nothing to open.
void run_updater(NeroxStore* win);

// Takes up the installer service's deferred updates. Nothing to do until the update page can
// show them.
void process_pending_update(NeroxStore* win);

} // namespace common
