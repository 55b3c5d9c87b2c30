#include "common/nerox_store.h"

#include "constants/constants.h"
#include "nerox/guard.h"
#include "nerox/paths.h"
#include "nerox/template.h"

#include <algorithm>
#include <mutex>

namespace {

const char* page_of(NeroxStore* self, GtkListBoxRow* row) {
    if (row == self->all_apps_button)
        return common::ALL_APPS_PAGE;
    if (row == self->installed_apps_button)
        return common::INSTALLED_PAGE;
    if (row == self->updates_app_button)
        return common::UPDATES_PAGE;
    return nullptr;
}

// The selected row is the current one: the shared list points at this list, and the stack shows
// the row's page. The page to return to is set only where a page is chosen for good.
void on_mainlistbox_row_selected(NeroxStore* self, GtkListBoxRow* row, GtkListBox* box) {
    nerox::guard([&] {
        constants::selected_listbox = nerox::Ref<GtkWidget>::share(GTK_WIDGET(box));
        if (const char* page = row ? page_of(self, row) : nullptr)
            gtk_stack_set_visible_child_name(self->main_stack, page);
    });
}

// A click on a row activates the list, not the row; the row's "activate" handlers are where the
// window's navigation is connected, so the click is handed on to them. The row's own handling of
// "activate" activates the list again, which is let pass.
void on_mainlistbox_row_activated(NeroxStore* self, GtkListBoxRow* row, GtkListBox*) {
    nerox::guard([&] {
        if (self->fields.activating_row)
            return;
        self->fields.activating_row = true;
        g_signal_emit_by_name(row, "activate");
        self->fields.activating_row = false;
    });
}

// Reads the template once per process; a failed read is tried again by the next window.
void register_template() {
    static std::mutex mutex;
    static bool registered = false;
    std::lock_guard lock(mutex);
    if (registered)
        return;
    nerox::ui::register_template_class(
        nerox_store_get_type(), nerox::paths::PARENT_PATH,
        {"nerox_store.ui",
         {NEROX_TEMPLATE_CHILD(NeroxStore, main_stack), NEROX_TEMPLATE_CHILD(NeroxStore, mainlistbox),
          NEROX_TEMPLATE_CHILD(NeroxStore, all_apps_button),
          NEROX_TEMPLATE_CHILD(NeroxStore, installed_apps_button),
          NEROX_TEMPLATE_CHILD(NeroxStore, updates_app_button), NEROX_TEMPLATE_CHILD(NeroxStore, counter),
          NEROX_TEMPLATE_CHILD(NeroxStore, groups_buttonbox),
          NEROX_TEMPLATE_CHILD(NeroxStore, all_apps_flowbox), NEROX_TEMPLATE_CHILD(NeroxStore, page_counter)},
         {NEROX_TEMPLATE_CALLBACK(on_mainlistbox_row_selected),
          NEROX_TEMPLATE_CALLBACK(on_mainlistbox_row_activated)}});
    registered = true;
}

void show_page(NeroxStore* win, const char* page) {
    gtk_stack_set_visible_child_name(win->main_stack, page);
    win->fields.visible_child_name = page;
}

} // namespace

NEROX_DEFINE_TEMPLATE_TYPE(NeroxStore, nerox_store, ADW_TYPE_APPLICATION_WINDOW, "NeroxStore")

static void nerox_store_class_init(NeroxStoreClass*) {}

static void nerox_store_init(NeroxStore* self) {
    self->fields.nerox_dnf = constants::nerox_dnf;
}

namespace common {

NeroxStore* make_nerox_store(GtkApplication* application) {
    register_template();
    return NEROX_STORE(g_object_new(NEROX_TYPE_STORE, "application", application, nullptr));
}

void on_all_apps_button_clicked(NeroxStore* win, GtkListBoxRow*, const AppsMap&) {
    show_page(win, ALL_APPS_PAGE);
}

void on_installed_apps_button_clicked(NeroxStore* win, GtkListBoxRow*) {
    show_page(win, INSTALLED_PAGE);
}

void on_updates_app_button_clicked(NeroxStore* win, GtkListBoxRow*, const UpdatesList&) {
    show_page(win, UPDATES_PAGE);
}

void update_grid(NeroxStore* win) {
    auto& f = win->fields;
    while (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(win->all_apps_flowbox)))
        gtk_flow_box_remove(win->all_apps_flowbox, child);
    if (f.ITEMS_PER_PAGE <= 0)
        return;
    const size_t first = size_t(std::max(f.current_page, 0)) * size_t(f.ITEMS_PER_PAGE);
    const size_t end = std::min(f.items_list.size(), first + size_t(f.ITEMS_PER_PAGE));
    for (size_t i = first; i < end; ++i)
        gtk_flow_box_append(win->all_apps_flowbox, f.items_list[i].get());
}

void delayed_layout_update(NeroxStore* win, bool) {
    gtk_widget_queue_resize(GTK_WIDGET(win->main_stack));
}

void run_updater(NeroxStore*) {}

void process_pending_update(NeroxStore*) {}

const WindowApi& window_api() {
    static const WindowApi api{make_nerox_store,
                               on_all_apps_button_clicked,
                               on_installed_apps_button_clicked,
                               on_updates_app_button_clicked,
                               update_grid,
                               delayed_layout_update,
                               run_updater,
                               process_pending_update};
    return api;
}

} // namespace common
