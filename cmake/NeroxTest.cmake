# nerox_test(NAME name COMMAND cmd... [TESTBED option...] [NO_TESTBED] [TIMEOUT seconds] [LABELS l...])
#
# Declares one ctest case. Unless NO_TESTBED is given, the command runs inside a private
# test bed (testbed/run) with the given options; the test bed is bounded by the test's time-out.
function(nerox_test)
    cmake_parse_arguments(T "NO_TESTBED" "NAME;TIMEOUT" "COMMAND;TESTBED;LABELS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    if(T_NO_TESTBED)
        add_test(NAME ${T_NAME} COMMAND ${T_COMMAND})
    else()
        add_test(NAME ${T_NAME}
                 COMMAND ${NEROX_TESTBED_RUN} --build-dir ${CMAKE_BINARY_DIR} --timeout ${T_TIMEOUT}
                         ${T_TESTBED} -- ${T_COMMAND})
    endif()
    math(EXPR hard_limit "${T_TIMEOUT} + 30")
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${hard_limit})
    if(T_LABELS)
        set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
    endif()
endfunction()

# nerox_gtest(target SOURCES src... [LIBS lib...]) builds a GoogleTest program that knows
# where the sources, the build and the test bed runner are.
function(nerox_gtest target)
    cmake_parse_arguments(G "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${target} ${G_SOURCES})
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock ${G_LIBS})
    target_compile_definitions(${target} PRIVATE
        NEROX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        NEROX_BUILD_DIR="${CMAKE_BINARY_DIR}"
        NEROX_TESTBED_RUN="${NEROX_TESTBED_RUN}")
endfunction()
