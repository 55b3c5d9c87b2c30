# Base construction and unload_dnf, in one test bed: repositories served on 127.0.0.1, delays and
# basic authentication scripted in base_http.json.
nerox_gtest(pkgbridge_base_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/base_tests.cpp
            LIBS pkgbridge nerox_dnf_fixture GTest::gtest_main)
nerox_test(NAME pkgbridge.base COMMAND $<TARGET_FILE:pkgbridge_base_tests>
           TESTBED --http --http-script ${CMAKE_CURRENT_LIST_DIR}/base_http.json TIMEOUT 300)
