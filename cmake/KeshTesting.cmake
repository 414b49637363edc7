# kesh_add_tests(<module> [TSAN] [SUITE <name>] <test sources...> [PROPERTIES <ctest properties...>])
# builds <module>-tests (or <module>-<name>-tests) from the module's tests/ folder and
# registers every GoogleTest case with CTest, so `ctest -R <module>` runs one module. Tests
# are listed when ctest runs, inside the test namespace. PROPERTIES are set on every case of
# the suite, e.g. RESOURCE_LOCK for tests that must not run beside each other.
#
# TSAN marks a suite that exercises threads: the ThreadSanitizer build (KESH_SANITIZER=thread)
# builds and runs only the marked suites, through the target kesh-tsan-tests.
if(KESH_BUILD_TESTS)
    enable_testing()
    find_package(GTest REQUIRED)
    include(GoogleTest)
    add_custom_target(kesh-tsan-tests)
endif()

function(kesh_add_tests module)
    if(NOT KESH_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(PARSE_ARGV 1 arg "TSAN" "SUITE" "PROPERTIES")
    if(KESH_SANITIZER STREQUAL "thread" AND NOT arg_TSAN)
        return()
    endif()
    set(target ${module}-tests)
    if(arg_SUITE)
        set(target ${module}-${arg_SUITE}-tests)
    endif()
    add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
    target_link_libraries(${target} PRIVATE ${module} kesh-test-support kesh-warnings GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 ${arg_PROPERTIES})
    if(arg_TSAN)
        add_dependencies(kesh-tsan-tests ${target})
    endif()
endfunction()
