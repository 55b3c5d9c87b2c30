# The installed and update lists, with real BgWorker objects, on generated RPM databases of up to
# 1,001 packages (made once and kept in the build folder).
nerox_gtest(pkgbridge_lists_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/lists_tests.cpp
            LIBS pkgbridge bgworker nerox_dnf_fixture GTest::gtest_main)
nerox_test(NAME pkgbridge.lists COMMAND $<TARGET_FILE:pkgbridge_lists_tests> TESTBED --http TIMEOUT 300)
