#include "activation.h"

#include "constants/constants.h"
#include "processes.h"

#include <adwaita.h>

namespace nerox_store {

void on_activate(GtkApplication* application, const std::string& flag) {
    GtkWidget* window = adw_application_window_new(application);
    gtk_window_set_title(GTK_WINDOW(window), constants::tr("Nerox store").c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    stop_loading_screen();
    gtk_window_present(GTK_WINDOW(window));
}

} // namespace nerox_store
