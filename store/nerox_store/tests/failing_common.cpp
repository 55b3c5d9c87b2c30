// Stands in for the main-window module whose own load fails: its entry point reports a failure
// whose text holds markup-like parts, quotes and a dollar sign.
extern "C" const char* nerox_common_load(void) {
    return "ValueError: <b>broken</b> \"module\" $HOME";
}
