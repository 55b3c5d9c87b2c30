# Mirror speed tests and repository reduction, in one test bed whose web server answers as
# mirrors_http.json says.
nerox_gtest(pkgbridge_mirrors_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/mirrors_tests.cpp
            LIBS pkgbridge nerox_testbed_client GTest::gtest_main)
nerox_test(NAME pkgbridge.mirrors COMMAND $<TARGET_FILE:pkgbridge_mirrors_tests>
           TESTBED --http-script ${CMAKE_CURRENT_LIST_DIR}/mirrors_http.json TIMEOUT 120)
