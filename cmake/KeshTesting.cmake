# kesh_add_tests(<module> <test sources...>) builds <module>-tests from the module's
# tests/ folder and registers every GoogleTest case with CTest, so `ctest -R <module>`
# runs one module. Tests are listed when ctest runs, inside the test namespace.
if(KESH_BUILD_TESTS)
    enable_testing()
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()

function(kesh_add_tests module)
    if(NOT KESH_BUILD_TESTS)
        return()
    endif()
    add_executable(${module}-tests ${ARGN})
    target_link_libraries(${module}-tests PRIVATE ${module} kesh-test-support kesh-warnings GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${module}-tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300)
endfunction()
