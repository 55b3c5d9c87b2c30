// Stand-in for the installer-window package: the two window kinds with their child buttons, and
// set_kwargs, which records every request it receives in $TESTBED_DIR/quillet.jsonl.
#include "constants/quillet.h"
#include "variant_json.h"

#include <adwaita.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

using nlohmann::ordered_json;

// Instance layout: parent_instance must come first for GObject casts to work; the three button
// pointers are filled by nerox_installer_init and read by quillet_window_get_child.
struct _NeroxInstaller {
    AdwApplicationWindow parent_instance;
    GtkWidget* deps_deny_button;
    GtkWidget* deps_accept_button;
    GtkWidget* deps_close_button;
    gboolean accepted;
};

// Generates the checked cast NEROX_INSTALLER and the type test NEROX_IS_INSTALLER that
// quillet_window_get_child relies on.
G_DECLARE_FINAL_TYPE(NeroxInstaller, nerox_installer, NEROX, INSTALLER, AdwApplicationWindow)
G_DEFINE_FINAL_TYPE(NeroxInstaller, nerox_installer, ADW_TYPE_APPLICATION_WINDOW)

struct _NeroxInstallerExtra {
    // Same layout as NeroxInstaller but a distinct GType, so type tests tell the two apart and
    // each needs its own branch wherever its fields are read.
    AdwApplicationWindow parent_instance;
    GtkWidget* deps_deny_button;
    GtkWidget* deps_accept_button;
    GtkWidget* deps_close_button;
    gboolean accepted;
};

G_DECLARE_FINAL_TYPE(NeroxInstallerExtra, nerox_installer_extra, NEROX, INSTALLER_EXTRA, AdwApplicationWindow)
G_DEFINE_FINAL_TYPE(NeroxInstallerExtra, nerox_installer_extra, ADW_TYPE_APPLICATION_WINDOW)

namespace {

// Appends one JSON line with "time" first (seconds since the epoch as a double), then the entry's
// keys in their order; an entry key named "time" overwrites that first slot. The temporary stream
// closes at the end of the statement, so each line is flushed before the call returns. Nothing is
// written when TESTBED_DIR is unset.
void journal(ordered_json entry) {
    const char* dir = std::getenv("TESTBED_DIR");
    if (!dir)
        return;
    using namespace std::chrono;
    ordered_json line;
    line["time"] = duration<double>(system_clock::now().time_since_epoch()).count();
    line.update(entry);
    std::ofstream(std::string(dir) + "/quillet.jsonl", std::ios::app) << line.dump() << '\n';
}

// Builds the Deny, Accept and Close buttons, in that order, in a horizontal box with 6 px spacing,
// and hands each back through its out-parameter.
GtkWidget* button_row(GtkWidget** deny, GtkWidget** accept, GtkWidget** close) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    *deny = gtk_button_new_with_label("Deny");
    *accept = gtk_button_new_with_label("Accept");
    *close = gtk_button_new_with_label("Close");
    for (GtkWidget* b : {*deny, *accept, *close})
        gtk_box_append(GTK_BOX(box), b);
    return box;
}

} // namespace

// Runs inside g_object_new before it returns, so the button fields are set before any caller can
// ask for them.
static void nerox_installer_init(NeroxInstaller* self) {
    adw_application_window_set_content(
        ADW_APPLICATION_WINDOW(self),
        button_row(&self->deps_deny_button, &self->deps_accept_button, &self->deps_close_button));
}
static void nerox_installer_class_init(NeroxInstallerClass*) {}

static void nerox_installer_extra_init(NeroxInstallerExtra* self) {
    adw_application_window_set_content(
        ADW_APPLICATION_WINDOW(self),
        button_row(&self->deps_deny_button, &self->deps_accept_button, &self->deps_close_button));
}
static void nerox_installer_extra_class_init(NeroxInstallerExtraClass*) {}

extern "C" {

__attribute__((visibility("default"))) GtkWidget* quillet_installer_new(GtkApplication* application) {
    journal({{"call", "new"}, {"window", "NeroxInstaller"}});
    return GTK_WIDGET(g_object_new(nerox_installer_get_type(), "application", application, nullptr));
}

__attribute__((visibility("default"))) GtkWidget* quillet_installer_extra_new(GtkApplication* application) {
    journal({{"call", "new"}, {"window", "NeroxInstallerExtra"}});
    return GTK_WIDGET(g_object_new(nerox_installer_extra_get_type(), "application", application, nullptr));
}

// Returns the named button of either window type; an unknown name or any other widget type gives
// nullptr. Example: "deps_accept_button" on a NeroxInstallerExtra yields that window's accept
// button.
__attribute__((visibility("default"))) GtkWidget* quillet_window_get_child(GtkWidget* window,
                                                                           const char* name) {
    std::string n = name;
    GtkWidget *deny, *accept, *close;
    if (NEROX_IS_INSTALLER(window)) {
        auto* w = NEROX_INSTALLER(window);
        deny = w->deps_deny_button, accept = w->deps_accept_button, close = w->deps_close_button;
    } else if (NEROX_IS_INSTALLER_EXTRA(window)) {
        auto* w = NEROX_INSTALLER_EXTRA(window);
        deny = w->deps_deny_button, accept = w->deps_accept_button, close = w->deps_close_button;
    } else {
        return nullptr;
    }
    return n == "deps_deny_button"     ? deny
           : n == "deps_accept_button" ? accept
           : n == "deps_close_button"  ? close
                                       : nullptr;
}

// Records each key of an a{sv} dictionary with its value converted to JSON, under the GObject type
// name of app; a repeated key keeps its first position and takes the last value.
__attribute__((visibility("default"))) void quillet_set_kwargs(GtkWidget* app, GVariant* kwargs) {
    ordered_json args = ordered_json::object();
    GVariantIter iter;
    const char* key;
    GVariant* value;
    g_variant_iter_init(&iter, kwargs);
    // "&s" borrows the key from kwargs, but the value comes back as a new reference, hence the
    // unref below.
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        args[key] = testbed::variant_to_json(value);
        g_variant_unref(value);
    }
    journal({{"call", "set_kwargs"}, {"window", G_OBJECT_TYPE_NAME(app)}, {"kwargs", args}});
    // Sinking then unreffing consumes a floating kwargs; on one the caller already owns, it adds
    // and drops a reference, leaving it unchanged.
    g_variant_ref_sink(kwargs);
    g_variant_unref(kwargs);
}

// Only a NeroxInstallerExtra remembers the acceptance, but the call is journaled for any window;
// the GtkButton argument is not read.
__attribute__((visibility("default"))) void quillet_extra_on_accept_button_clicked(GtkWidget* window,
                                                                                   GtkButton*,
                                                                                   GtkWidget* caller_button,
                                                                                   GtkWidget* parent) {
    if (NEROX_IS_INSTALLER_EXTRA(window))
        NEROX_INSTALLER_EXTRA(window)->accepted = TRUE;
    // The caller's widgets by their widget names, so that a test can tell which it handed over.
    auto name = [](GtkWidget* w) -> ordered_json {
        return w ? ordered_json(gtk_widget_get_name(w)) : nullptr;
    };
    journal({{"call", "accept"},
             {"window", G_OBJECT_TYPE_NAME(window)},
             {"button", name(caller_button)},
             {"parent", name(parent)}});
}

// FALSE for any other widget type; for an extra window TRUE only once the accept handler has run
// on it, since GObject zero-fills new instances.
__attribute__((visibility("default"))) gboolean quillet_extra_get_return_value(GtkWidget* window) {
    return NEROX_IS_INSTALLER_EXTRA(window) && NEROX_INSTALLER_EXTRA(window)->accepted;
}
}
