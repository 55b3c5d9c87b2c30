#include "common/nerox_store.h"

#include "constants/constants.h"
#include "nerox/guard.h"
#include "nerox/paths.h"
#include "nerox/template.h"

#include <mutex>

namespace {

void on_mainlistbox_row_selected(NeroxStore* self, GtkListBoxRow* row, GtkListBox* box) {
    nerox::guard([&] { constants::selected_listbox = nerox::Ref<GtkWidget>::share(GTK_WIDGET(box)); });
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
          NEROX_TEMPLATE_CHILD(NeroxStore, updates_app_button)},
         {NEROX_TEMPLATE_CALLBACK(on_mainlistbox_row_selected)}});
    registered = true;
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

void delayed_layout_update(NeroxStore* win, bool fullscreen) {
    gtk_widget_queue_resize(GTK_WIDGET(win->main_stack));
}

void run_updater(NeroxStore*) {}

void process_pending_update(NeroxStore*) {}

} // namespace common
