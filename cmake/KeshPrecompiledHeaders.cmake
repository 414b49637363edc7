# Vulkan-Hpp is by far the heaviest header we parse (a file holding only its include takes
# seconds to compile), and GoogleTest with GoogleMock comes next. The renderer's modules parse
# Vulkan-Hpp once per target from a precompiled header instead of once per file, and the test
# suites share two precompiled headers: GoogleTest and GoogleMock, with Vulkan-Hpp too for the
# renderer's suites. A suite built as the shipped program is (RELEASE) has none.
#
# The headers are force-included, so a file could come to rely on them without including them:
# the header check (kesh_check_headers, which the test command builds) compiles every header
# of ours on its own without them, so a missing include still fails a test build.
option(KESH_PRECOMPILE_HEADERS "Precompile Vulkan-Hpp and GoogleTest for the targets that use them" ON)

set(KESH_VULKAN_PCH_HEADERS <vulkan/vulkan.hpp>)
set(KESH_TEST_PCH_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# kesh_precompile_vulkan(<library>) gives a library the precompiled Vulkan-Hpp, and marks it so
# that kesh_add_tests gives its suites the renderer's test header.
function(kesh_precompile_vulkan library)
    set_target_properties(${library} PROPERTIES KESH_USES_VULKAN ON)
    kesh_unity_build(${library})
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

# kesh_header_reaches_vulkan(<header> <result variable>) tells whether a header of ours includes
# Vulkan-Hpp, itself or through the headers of ours it includes (found from the repository root
# or beside the including file).
function(kesh_header_reaches_vulkan header result)
    get_property(known GLOBAL PROPERTY KESH_REACHES_VULKAN_${header} SET)
    if(known)
        get_property(reaches GLOBAL PROPERTY KESH_REACHES_VULKAN_${header})
        set(${result} ${reaches} PARENT_SCOPE)
        return()
    endif()
    # Marked "no" while it is being read, so an include cycle ends.
    set_property(GLOBAL PROPERTY KESH_REACHES_VULKAN_${header} OFF)
    set(reaches OFF)
    file(STRINGS ${header} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    cmake_path(GET header PARENT_PATH folder)
    foreach(line IN LISTS includes)
        if(line MATCHES "<vulkan/vulkan[a-z_]*\\.hpp>")
            set(reaches ON)
            break()
        endif()
        if(NOT line MATCHES "\"([^\"]+)\"")
            continue()
        endif()
        set(included ${CMAKE_MATCH_1})
        set(path)
        if(EXISTS ${PROJECT_SOURCE_DIR}/${included})
            set(path ${PROJECT_SOURCE_DIR}/${included})
        elseif(EXISTS ${folder}/${included})
            set(path ${folder}/${included})
        endif()
        if(path)
            cmake_path(NORMAL_PATH path)
            kesh_header_reaches_vulkan(${path} nested)
            if(nested)
                set(reaches ON)
                break()
            endif()
        endif()
    endforeach()
    set_property(GLOBAL PROPERTY KESH_REACHES_VULKAN_${header} ${reaches})
    set(${result} ${reaches} PARENT_SCOPE)
endfunction()

# kesh_check_headers(<library>...) compiles every header listed among each library's sources
# in a file of its own that includes only that header, with the library's include folders and
# definitions, into the target kesh-header-check (not part of `all`). A header that needs
# another include to compile fails there, whatever a precompiled header provides elsewhere.
# A header that includes Vulkan-Hpp itself, or through its own includes, is compiled with
# Vulkan-Hpp precompiled: the force-included header is then one it includes anyway, and
# cannot hide a missing include. The test command builds the check with clang, whose
# precompiled headers load in a fraction of a second.
function(kesh_check_headers)
    if(NOT TARGET kesh-header-check)
        add_custom_target(kesh-header-check)
    endif()
    foreach(library IN LISTS ARGN)
        get_target_property(sources ${library} SOURCES)
        get_target_property(folder ${library} SOURCE_DIR)
        set(plainChecks)
        set(vulkanChecks)
        foreach(source IN LISTS sources)
            if(NOT source MATCHES "\\.h$")
                continue()
            endif()
            cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder} OUTPUT_VARIABLE header)
            cmake_path(NORMAL_PATH header)
            cmake_path(RELATIVE_PATH header BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE included)
            string(MAKE_C_IDENTIFIER ${included} name)
            set(check ${CMAKE_BINARY_DIR}/header-check/${library}/${name}.cpp)
            file(CONFIGURE OUTPUT ${check} CONTENT "#include \"${included}\"\n")
            kesh_header_reaches_vulkan(${header} reaches)
            if(reaches)
                list(APPEND vulkanChecks ${check})
            else()
                list(APPEND plainChecks ${check})
            endif()
        endforeach()
        foreach(kind IN ITEMS plain vulkan)
            if(NOT ${kind}Checks)
                continue()
            endif()
            set(target ${library}-header-check-${kind})
            add_library(${target} OBJECT EXCLUDE_FROM_ALL ${${kind}Checks})
            target_link_libraries(${target} PRIVATE ${library} kesh-warnings)
            if(kind STREQUAL "vulkan")
                target_precompile_headers(${target} PRIVATE ${KESH_VULKAN_PCH_HEADERS})
            endif()
            add_dependencies(kesh-header-check ${target})
        endforeach()
    endforeach()
endfunction()
