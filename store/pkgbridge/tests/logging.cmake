# Call logging: record forms, masking and loggers; the wrappers and notifications on the test
# bed, with and without a notification service; the log folder and files, each case in a test bed.
nerox_gtest(pkgbridge_logging_unit_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/logging_unit_tests.cpp
            LIBS nerox_shared nerox_testbed_client GTest::gtest_main)
nerox_test(NAME pkgbridge.logging.records_and_masking COMMAND $<TARGET_FILE:pkgbridge_logging_unit_tests>
           NO_TESTBED TIMEOUT 60)

nerox_gtest(pkgbridge_logging_wrapper_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/logging_wrapper_tests.cpp
            LIBS pkgbridge nerox_testbed_client)
nerox_test(NAME pkgbridge.logging.wrappers
           COMMAND $<TARGET_FILE:pkgbridge_logging_wrapper_tests> --gtest_filter=-NoNotificationService.*
           TIMEOUT 120)
nerox_test(NAME pkgbridge.logging.no_notification_service
           COMMAND $<TARGET_FILE:pkgbridge_logging_wrapper_tests> --gtest_filter=NoNotificationService.*
           TESTBED --no-notifications TIMEOUT 120)

add_executable(pkgbridge_log_files_probe ${CMAKE_CURRENT_LIST_DIR}/log_files_probe.cpp)
target_link_libraries(pkgbridge_log_files_probe PRIVATE pkgbridge)
nerox_gtest(pkgbridge_log_files_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_files_tests.cpp
            LIBS nerox_testbed_client GTest::gtest_main)
target_compile_definitions(pkgbridge_log_files_tests PRIVATE
    LOG_FILES_PROBE="$<TARGET_FILE:pkgbridge_log_files_probe>")
add_dependencies(pkgbridge_log_files_tests pkgbridge_log_files_probe)
nerox_test(NAME pkgbridge.logging.log_files COMMAND $<TARGET_FILE:pkgbridge_log_files_tests> NO_TESTBED
           TIMEOUT 180)
