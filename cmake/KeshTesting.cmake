# kesh_add_tests(<module> [TSAN] [RELEASE] [GUI] [OWN_SCREEN [WINDOW_MANAGER]] [SUITE <name>] <test sources...>
#                [LABEL <label>] [PREFIX <prefix>] [LIBS <libraries...>] [PROPERTIES <ctest properties...>])
# builds <module>-tests (or <module>-<name>-tests) from the module's tests/ folder and
# registers every GoogleTest case with CTest as "<module>.<Suite>.<Case>", labelled
# <module>, so `ctest -R <module>` (or `ctest -L <module>`) runs one module. Tests are
# listed when ctest runs, inside the test namespace. PROPERTIES are set on every case of
# the suite, e.g. RESOURCE_LOCK for tests that must not run beside each other. LABEL adds a
# label of its own (tests selected by it with `ctest -L <label>`). PREFIX names the cases
# "<module>.<prefix>.<Suite>.<Case>", for a suite that runs the same cases as another. LIBS
# links further libraries, such as a module's shared test helpers. The suites of a module
# built with kesh_precompile_vulkan share its precompiled Vulkan-Hpp, every
# other suite a precompiled GoogleTest.
#
# TSAN marks a suite that exercises threads: the ThreadSanitizer build (KESH_SANITIZER=thread)
# builds and runs only the marked suites, through the target kesh-tsan-tests.
#
# GUI builds the suite with the main of the suites that drive JUCE components (in place of
# GoogleTest's): JUCE's message loop on the main thread, on the test run's Xvfb, with the
# helpers of tests/support/GuiTest.h (pumping the loop, pixel checks on snapshots that keep
# the failing image in <build>/test-failures/). Its leak check ignores what X11, fontconfig
# and GTK keep for the process's life (tests/support/gui-leaks.supp).
#
# OWN_SCREEN runs each case (and the listing of the cases) on an X server of its own
# (scripts/with-xvfb.sh), for suites that read pixels back from the screen: on Xvfb a window
# covered by another test's window reads back black, and every window test shares the run's
# one screen otherwise. WINDOW_MANAGER registers every case of such a suite once more, named
# "<module>.window-manager.<Suite>.<Case>", on a screen that a window manager manages as on a
# desktop (Openbox: click to focus, decorated windows; KESH_WINDOW_MANAGER of
# scripts/with-xvfb.sh), for suites whose windows take the keyboard focus or are placed (named
# "<module>.<prefix>.window-manager.<Suite>.<Case>" with PREFIX).
# HIGH_DENSITY makes that screen a high-density one at scale 2 (KESH_SCREEN_SCALE=2 of
# scripts/with-xvfb.sh: 3840x2160 at 192 dots per inch).
#
# RELEASE builds the suite as the shipped program is built, optimised and without
# assertions, whatever the build type, for checks that must hold in a release build. It
# does not link the module's library: list the module sources it needs beside the tests.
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
    cmake_parse_arguments(PARSE_ARGV 1 arg "TSAN;RELEASE;GUI;OWN_SCREEN;WINDOW_MANAGER;HIGH_DENSITY" "SUITE;LABEL;PREFIX"
                          "LIBS;PROPERTIES")
    if(KESH_SANITIZER STREQUAL "thread" AND NOT arg_TSAN)
        return()
    endif()
    set(target ${module}-tests)
    if(arg_SUITE)
        set(target ${module}-${arg_SUITE}-tests)
    endif()
    add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
    if(KESH_SANITIZER STREQUAL "address" AND module MATCHES "^(kesh-vk|kesh-gui|viewer-)")
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/KeepLavapipeLoaded.cpp)
    endif()
    kesh_unity_build(${target})
    if(arg_RELEASE)
        target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
        target_compile_definitions(${target} PRIVATE NDEBUG)
        target_compile_options(${target} PRIVATE -O2)
        target_link_libraries(${target} PRIVATE Threads::Threads)
    else()
        target_link_libraries(${target} PRIVATE ${module} ${arg_LIBS})
        kesh_precompile_tests(${target} ${module})
    endif()
    if(arg_GUI)
        target_link_libraries(${target} PRIVATE kesh-test-support kesh-warnings kesh-gui-test-main GTest::gmock)
        # intercept_tls_get_addr=0: clang 14's runtime takes a library's thread-local block
        # that malloc happened to place 16 bytes into a page for one of glibc 2.19 to 2.24,
        # reads its place and size from the 16 bytes before it, and the leak check at exit
        # then dies in its own tracer ("Tracer caught signal 11"). Window suites load such
        # libraries (GTK in the web view's child); unintercepted, only those blocks go
        # unscanned.
        list(APPEND arg_PROPERTIES ENVIRONMENT
            "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/gui-leaks.supp:print_suppressions=0:intercept_tls_get_addr=0")
    else()
        target_link_libraries(${target} PRIVATE kesh-test-support kesh-warnings GTest::gtest_main GTest::gmock)
    endif()
    if(arg_OWN_SCREEN)
        # GoogleTest's discovery puts the emulator before the listing and every case.
        set(scale)
        if(arg_HIGH_DENSITY)
            set(scale env KESH_SCREEN_SCALE=2)
        endif()
        set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
            ${scale} bash "${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh")
    elseif(arg_HIGH_DENSITY)
        message(FATAL_ERROR "kesh_add_tests(${module}): HIGH_DENSITY needs OWN_SCREEN")
    endif()
    # A test gets one label, the module's, or "<module>/<label>" with LABEL given: the test
    # discovery can't carry a list as one property value, and `ctest -L` matches either part.
    set(label ${module})
    if(arg_LABEL)
        set(label "${module}/${arg_LABEL}")
    endif()
    set(prefix "${module}.")
    if(arg_PREFIX)
        set(prefix "${module}.${arg_PREFIX}.")
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX "${prefix}"
        PROPERTIES TIMEOUT 300 LABELS "${label}" ${arg_PROPERTIES})
    if(arg_WINDOW_MANAGER)
        if(NOT arg_OWN_SCREEN)
            message(FATAL_ERROR "kesh_add_tests(${module}): WINDOW_MANAGER needs OWN_SCREEN")
        endif()
        # A property of its own, so that it adds to an ENVIRONMENT among the properties.
        gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
            TEST_PREFIX "${prefix}window-manager."
            PROPERTIES TIMEOUT 300 LABELS "${label}" ${arg_PROPERTIES}
                ENVIRONMENT_MODIFICATION "KESH_WINDOW_MANAGER=set:openbox")
    endif()
    if(arg_TSAN)
        add_dependencies(kesh-tsan-tests ${target})
    endif()
endfunction()
