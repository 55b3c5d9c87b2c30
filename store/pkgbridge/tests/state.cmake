# The layer's load and state, the user cache folder, the RPM database check and the repository
# check; each case runs the probe in a test bed of its own.
add_executable(pkgbridge_state_probe ${CMAKE_CURRENT_LIST_DIR}/state_probe.cpp)
target_link_libraries(pkgbridge_state_probe PRIVATE pkgbridge)
nerox_gtest(pkgbridge_state_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_tests.cpp
            LIBS nerox_testbed_client GTest::gtest_main)
target_compile_definitions(pkgbridge_state_tests PRIVATE STATE_PROBE="$<TARGET_FILE:pkgbridge_state_probe>")
add_dependencies(pkgbridge_state_tests pkgbridge_state_probe)
nerox_test(NAME pkgbridge.state COMMAND $<TARGET_FILE:pkgbridge_state_tests> NO_TESTBED TIMEOUT 300)
