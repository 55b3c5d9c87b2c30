#pragma once

// The handlers of the applications that run installer windows: they open the window, turn a request
// into one request of the installer window, keep PROCESS_IS_RUNNING and ADW_WIN up to date, and on
// shutdown give the caller's button back and close the window.

#include "nerox/gref.h"

#include <gtk/gtk.h>
#include <optional>
#include <string>

namespace constants {

// The request given to on_activate. A text or flag that is absent is std::nullopt / false; a value
// of any type is a GVariant, null when absent.
struct InstallerRequest {
    GtkWidget* parent = nullptr; // a window; the installer window is made transient for it
    std::optional<bool> education;
    std::optional<std::string> install;
    nerox::VariantRef repofrompath;
    std::optional<std::string> uninstall;
    std::optional<std::string> update;
    bool updateall = false;
    std::optional<std::string> repo;
    nerox::VariantRef check;
    nerox::VariantRef viewmode;
};

// The request given to on_activate_extra.
struct ExtraRequest {
    GtkWidget* parent = nullptr; // a window, or null
    GtkWidget* button = nullptr; // the caller's button; required
};

// What an application tile or page embeds so that on_shutdown_extra can record the user's answer.
struct TransactionFlags {
    bool do_transaction = false;
    bool do_transaction_extra = false;
    bool extra_ask = false;
};

// Opens an installer window for the application and hands it the request at the next idle moment
// of the main loop. A failure to make or show the window is raised. Returns false.
bool on_activate(GtkApplication* application, const InstallerRequest& request);

// Opens an extra-dependencies window whose accept button reports to the caller's button and parent.
void on_activate_extra(GtkApplication* application, const ExtraRequest& request);

// Shutdown of the installer application: the caller's button becomes sensitive again and the
// recorded window is closed.
void on_shutdown(GtkApplication* application, GtkWidget* button);

// Shutdown of the extra-dependencies application: records the user's answer in `record`, activates
// the caller's button, leaves it insensitive and closes the recorded window.
void on_shutdown_extra(GtkApplication* application, GtkWidget* button, TransactionFlags& record);

} // namespace constants
