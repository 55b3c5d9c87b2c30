#pragma once

// The first steps of every GTK-based program of the store, run before the toolkit is touched.

namespace nerox {

// Removes every line that begins with "gtk-application-prefer-dark-theme=" or "gtk-modules=" from
// the user's GTK 4 settings file, each key only when some line of the file mentions it. No file,
// nothing done. A file that cannot be opened or read (or is not UTF-8 text) fails; a rewrite
// that cannot be made is ignored and leaves the file as it was.
void clean_gtk_settings();

// clean_gtk_settings, GSK_RENDERER set to "ngl" (inherited by every program started later), and
// the text domain "nerox_store" bound to the locale folder and made the default domain.
void run_startup_preamble();

} // namespace nerox
