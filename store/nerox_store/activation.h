#pragma once

#include <gtk/gtk.h>
#include <string>

namespace nerox_store {

// Handler of the application's "activate". The store's window comes with the catalogue; until
// then the activation shows the store's empty window in place of the loading screen, and closing
// it ends the store.
void on_activate(GtkApplication* application, const std::string& flag);

} // namespace nerox_store
