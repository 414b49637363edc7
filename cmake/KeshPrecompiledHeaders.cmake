# Vulkan-Hpp is by far the heaviest header we parse (a file holding only its include takes
# seconds to compile), and GoogleTest with GoogleMock comes next. The renderer's modules parse
# Vulkan-Hpp once per target from a precompiled header instead of once per file, and the test
# suites share two precompiled headers: GoogleTest and GoogleMock, with Vulkan-Hpp too for the
# renderer's suites. A suite built as the shipped program is (RELEASE) has none.
#
# The headers are force-included, so a file could come to rely on them without including them:
# the header check (kesh_check_headers, which the test command builds) compiles every header
# of ours on its own without them, so a missing include still fails a test build. The fuzz
# configuration (clang) has none.
if(KESH_BUILD_FUZZ)
    set(pchDefault OFF)
else()
    set(pchDefault ON)
endif()
option(KESH_PRECOMPILE_HEADERS "Precompile Vulkan-Hpp and GoogleTest for the targets that use them" ${pchDefault})

set(KESH_VULKAN_PCH_HEADERS <vulkan/vulkan.hpp>)
set(KESH_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# kesh_precompile_vulkan(<library>) gives a library the precompiled Vulkan-Hpp, and marks it so
# that kesh_add_tests gives its suites the renderer's test header.
function(kesh_precompile_vulkan library)
    set_target_properties(${library} PROPERTIES KESH_USES_VULKAN ON)
    if(KESH_PRECOMPILE_HEADERS)
        target_precompile_headers(${library} PRIVATE ${KESH_VULKAN_PCH_HEADERS})
    endif()
endfunction()

# kesh_precompile_tests(<suite> <module>) gives a test executable the shared precompiled header
# of its kind. Each is made once, by a program of its own that is never run: an executable's
# position-independent code differs from a library's, so a library's header can't serve it.
function(kesh_precompile_tests suite module)
    if(NOT KESH_PRECOMPILE_HEADERS)
        return()
    endif()
    get_target_property(usesVulkan ${module} KESH_USES_VULKAN)
    if(usesVulkan)
        set(donor kesh-vulkan-tests-pch)
        set(headers ${KESH_TEST_PCH_HEADERS} ${KESH_VULKAN_PCH_HEADERS})
        set(libraries kesh-vkll)
    else()
        set(donor kesh-tests-pch)
        set(headers ${KESH_TEST_PCH_HEADERS})
        set(libraries)
    endif()
    if(NOT TARGET ${donor})
        add_executable(${donor} EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/tests/support/PrecompiledHeaderMain.cpp)
        # The warnings change predefined macros (-Wpedantic), which the header must match.
        target_link_libraries(${donor} PRIVATE ${libraries} kesh-warnings GTest::gtest GTest::gmock)
        target_precompile_headers(${donor} PRIVATE ${headers})
    endif()
    target_precompile_headers(${suite} REUSE_FROM ${donor})
endfunction()

# kesh_check_headers(<library>...) compiles every header listed among each library's sources
# in a file of its own that includes only that header, with the library's include folders and
# definitions, into the target kesh-header-check (not part of `all`). A header that needs
# another include to compile fails there, whatever a precompiled header provides elsewhere.
function(kesh_check_headers)
    if(NOT TARGET kesh-header-check)
        add_custom_target(kesh-header-check)
    endif()
    foreach(library IN LISTS ARGN)
        get_target_property(sources ${library} SOURCES)
        get_target_property(folder ${library} SOURCE_DIR)
        set(checks)
        foreach(source IN LISTS sources)
            if(NOT source MATCHES "\\.h$")
                continue()
            endif()
            cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder} OUTPUT_VARIABLE header)
            cmake_path(RELATIVE_PATH header BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE included)
            string(MAKE_C_IDENTIFIER ${included} name)
            set(check ${CMAKE_BINARY_DIR}/header-check/${library}/${name}.cpp)
            file(CONFIGURE OUTPUT ${check} CONTENT "#include \"${included}\"\n")
            list(APPEND checks ${check})
        endforeach()
        if(checks)
            add_library(${library}-header-check OBJECT EXCLUDE_FROM_ALL ${checks})
            target_link_libraries(${library}-header-check PRIVATE ${library} kesh-warnings)
            set_target_properties(${library}-header-check PROPERTIES DISABLE_PRECOMPILE_HEADERS ON)
            add_dependencies(kesh-header-check ${library}-header-check)
        endif()
    endforeach()
endfunction()
