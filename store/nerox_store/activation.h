#pragma once

#include "common/nerox_store.h"

#include <chrono>
#include <gtk/gtk.h>
#include <string>

namespace nerox_store {

// How long the activation waits for the catalogue download's groups file.
inline constexpr std::chrono::seconds GROUPS_FILE_WAIT{60};

// Keeps the process's arguments: the activation reads its start mode from the first one after
// the program name.
void set_arguments(int argc, char** argv);

// Sets the window's do_i_need_self_update when the update list holds the store's own packages
// ("nerox-local-install" or "nerox-store", exactly); otherwise leaves it.
void mark_self_update(NeroxStore* win);

// The list of command-line flags, on standard output.
void print_help();

// Handler of the application's "activate", blocking the main loop throughout: makes the main
// window, takes the start mode from the command line ("--help" and unknown flags end the store),
// loads the catalogue, waits for and reads the four cache files, fills the window, marks a pending
// self-update, shows the window and asks the installer service for deferred updates. A failure
// before the window shows ends the store with status 255 after writing it, stopping the loading
// screen and showing it as an "Error" notification.
void on_activate(GtkApplication* application, const std::string& flag);

} // namespace nerox_store
