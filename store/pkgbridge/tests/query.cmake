# create_query on a base of the test bed's RPM database and one served repository.
nerox_gtest(pkgbridge_query_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/query_tests.cpp
            LIBS pkgbridge nerox_dnf_fixture GTest::gtest_main)
nerox_test(NAME pkgbridge.query COMMAND $<TARGET_FILE:pkgbridge_query_tests> TESTBED --http TIMEOUT 300)
