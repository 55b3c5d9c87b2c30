// main() of the test programs that drive real windows inside a test bed with a virtual display:
// the user's locale, criticals made fatal, the toolkits initialised and the shared state loaded
// (the message catalogue, the installer-window package, the installer service).
#include "constants/constants.h"

#include <adwaita.h>
#include <clocale>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    setlocale(LC_ALL, "");
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    gtk_init();
    adw_init();
    constants::load();
    return RUN_ALL_TESTS();
}
