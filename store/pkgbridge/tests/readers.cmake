# The INI and desktop-entry readers, in one test bed (their failures pass the wrapper, which
# notifies). The reading rules themselves are tested in store/shared/tests.
nerox_gtest(pkgbridge_readers_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/readers_tests.cpp
            LIBS pkgbridge nerox_testbed_client GTest::gtest_main)
nerox_test(NAME pkgbridge.readers COMMAND $<TARGET_FILE:pkgbridge_readers_tests> TIMEOUT 120)
