#pragma once

// The store's ends of other processes: the loading screen it launched, and in the last resort
// every store process of the user.

#include <string>

namespace nerox_store {

// Starts the loading screen by launching its desktop entry with "gio launch"; does not wait for
// it and ignores whether the launch works.
void launch_loading_screen();

// Ends every loading-screen process of the user ("banner/__init__" in its command line). A launch
// still under way is let finish first (a few seconds at most), so that the screen it brings up is
// ended too. Never fails.
void stop_loading_screen();

// Sends SIGKILL to every process of the current user whose command line (its arguments joined by
// single blanks) contains the text; the calling process, when it matches, last. Processes that
// are gone or cannot be signalled are skipped; nothing is waited for. Never fails.
void kill_processes_matching(const std::string& text);

} // namespace nerox_store
