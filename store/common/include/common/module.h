#pragma once

// Entry point of the main-window module, which programs load at run time from
// "/opt/nerox_store/store/libcommon.so" so that a failure to load it can be reported.

namespace common {
struct WindowApi;
}

extern "C" {
// Loads the module's own dependencies (the shared state, the package layer). Returns null on
// success, or the failure's text, "Kind: text", valid until the next call.
typedef const char* (*nerox_common_load_fn)(void);
const char* nerox_common_load(void);

// The main window's operations; valid once the load has succeeded.
typedef const common::WindowApi* (*nerox_common_window_api_fn)(void);
const common::WindowApi* nerox_common_window_api(void);
}
