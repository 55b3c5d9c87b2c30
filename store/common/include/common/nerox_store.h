#pragma once

// NeroxStore, the store's main window: the navigation list on the left, the page stack on the
// right. Its template is "nerox_store.ui" in the installed window-template folder.

#include "nerox/gref.h"
#include "pkgbridge/lists.h"
#include "pkgbridge/pkgbridge.h"

#include <adwaita.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <vector>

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
    // The number of available updates, as the update badge last counted it.
    int REAL_COUNTER = 0;
    // Every application tile of the all-applications page, in display order.
    std::vector<nerox::Ref<GtkWidget>> items_list;
    // Tiles per page of the all-applications grid, the number of pages and the page shown (from 0).
    int ITEMS_PER_PAGE = 24;
    int total_pages = 0;
    int current_page = 0;
    // Set while the window itself emits a row's "activate" for a click on the row.
    bool activating_row = false;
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
    GtkListBoxRow* installed_apps_button;
    GtkListBoxRow* updates_app_button;
    GtkLabel* counter;
    GtkBox* groups_buttonbox;
    GtkFlowBox* all_apps_flowbox;
    GtkLabel* page_counter;
    common::NeroxStoreFields fields;
};

namespace common {

// The pages of main_stack.
inline constexpr const char* ALL_APPS_PAGE = "all_apps_page";
inline constexpr const char* INSTALLED_PAGE = "installed_page";
inline constexpr const char* UPDATES_PAGE = "updates_page";

// The catalogue's applications and the package layer's update list, as the navigation rows hand
// them to their handlers: the objects themselves, shared.
using AppsMap = std::shared_ptr<const pkgbridge::CatalogueMap>;
using UpdatesList = std::shared_ptr<const pkgbridge::PackageList>;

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

// Handlers of the navigation rows' "activate": each shows its page.
void on_all_apps_button_clicked(NeroxStore* win, GtkListBoxRow* row, const AppsMap& apps);
void on_installed_apps_button_clicked(NeroxStore* win, GtkListBoxRow* row);
void on_updates_app_button_clicked(NeroxStore* win, GtkListBoxRow* row, const UpdatesList& updates);

// Shows the tiles of the current page in the all-applications grid.
void update_grid(NeroxStore* win);

// Lays the pages out anew once the window's size has changed (after going full screen).
void delayed_layout_update(NeroxStore* win, bool fullscreen);

// Opens the updater for the store's own update. The updater dialog is a later addition of this
// module; until then there is nothing to open.
void run_updater(NeroxStore* win);

// Takes up the installer service's deferred updates. Nothing to do until the update page can
// show them.
void process_pending_update(NeroxStore* win);

// The window's operations for a program that loads this module at run time and so cannot link
// them (present, maximize and fullscreen above are inline).
struct WindowApi {
    NeroxStore* (*make_nerox_store)(GtkApplication* application);
    void (*on_all_apps_button_clicked)(NeroxStore* win, GtkListBoxRow* row, const AppsMap& apps);
    void (*on_installed_apps_button_clicked)(NeroxStore* win, GtkListBoxRow* row);
    void (*on_updates_app_button_clicked)(NeroxStore* win, GtkListBoxRow* row, const UpdatesList& updates);
    void (*update_grid)(NeroxStore* win);
    void (*delayed_layout_update)(NeroxStore* win, bool fullscreen);
    void (*run_updater)(NeroxStore* win);
    void (*process_pending_update)(NeroxStore* win);
};

const WindowApi& window_api();

} // namespace common
