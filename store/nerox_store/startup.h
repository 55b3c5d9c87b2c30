#pragma once

// The store program's start-up, before its application object exists.

#include "common/nerox_store.h"

#include <exception>
#include <source_location>

namespace nerox_store {

// In this order: the GTK settings clean-up, GSK_RENDERER, the text domain, the loading screen's
// launch, the shared state's load and the main-window module's load. A failure of the module's
// load is reported (standard output, a notification) and ends the program with status 1 (a
// nerox::Exit); other failures reach the caller.
void run_startup_sequence();

// Loads the main-window module from its installed path and runs its entry point. A failure is
// handled by fail_start, which names `where` as the place it arrived.
void load_main_window_module(std::source_location where = std::source_location::current());

// The main window's operations of the loaded main-window module. Fails before the module's load.
const common::WindowApi& main_window();

// The start-up's failure handler: the failure's text, a notification titled "Error" with the
// failure's system error text or else its text, the three diagnostic lines, the loading screen
// ended, exit status 1. A failure of the second notification ends the program with that failure.
[[noreturn]] void fail_start(const std::exception& failure, const std::source_location& where);

} // namespace nerox_store
