# The renderer's files and the test files cost more to parse than to compile: each parses
# Vulkan-Hpp or GoogleTest (or loads their precompiled header, which costs seconds of its own)
# before a few hundred lines of ours. With KESH_UNITY_BUILD a target built through
# kesh_unity_build compiles its files in batches, one translation unit of up to
# KESH_UNITY_BATCH_SIZE files each, and pays that once per batch.
#
# The batch files include the sources by their path from the repository root, so that the same
# batch hashes the same in any clone and ccache serves a fresh clone what another one built
# (CMake's own unity build names the sources by absolute path). A file with options,
# definitions, dependencies or a generator of its own is compiled alone.
#
# With KESH_UNITY_BUILD_LIBRARIES off, the libraries compile file by file and only the test
# suites in batches. With it on (the default, which the test command builds too, so that its
# suites link against the same library objects a contributor's build makes), each batched
# library's files are also compiled one by one, without debug information, into the target
# kesh-header-check: a library file that only compiles beside its batch neighbours still fails
# a test run.
#
# Files of one batch share a translation unit: names in anonymous namespaces and static
# functions must differ between the files of one target.
option(KESH_UNITY_BUILD "Compile the renderer's modules and the test suites in batches of files" ON)
option(KESH_UNITY_BUILD_LIBRARIES "With KESH_UNITY_BUILD, batch the renderer's libraries too, not only the test suites" ON)
set(KESH_UNITY_BATCH_SIZE 8 CACHE STRING "Most files in one batch of a unity build")

# kesh_unity_build(<target>) replaces the target's C++ sources by batch files in
# <build folder>/unity/<target>/ (when KESH_UNITY_BUILD is on). It does so at the end of the
# calling folder's CMakeLists.txt, so sources and source properties set after the call count.
function(kesh_unity_build target)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" AND NOT KESH_UNITY_BUILD_LIBRARIES)
        return()
    endif()
    if(KESH_UNITY_BUILD)
        # A deferred call reads its arguments when it runs: the name is put in as text now.
        cmake_language(EVAL CODE "cmake_language(DEFER CALL kesh_make_unity_batches [[${target}]])")
    endif()
endfunction()

function(kesh_make_unity_batches target)
    get_target_property(sources ${target} SOURCES)
    get_target_property(folder ${target} SOURCE_DIR)
    set(kept)
    set(batched)
    foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder} OUTPUT_VARIABLE path)
        get_source_file_property(options ${source} COMPILE_OPTIONS)
        get_source_file_property(definitions ${source} COMPILE_DEFINITIONS)
        get_source_file_property(depends ${source} OBJECT_DEPENDS)
        get_source_file_property(generated ${source} GENERATED)
        cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} inRepository)
        if(NOT source MATCHES "\\.cpp$" OR options OR definitions OR depends OR generated OR NOT inRepository)
            list(APPEND kept ${source})
        else()
            cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
            list(APPEND batched ${path})
        endif()
    endforeach()
    list(LENGTH batched count)
    if(count LESS 2)
        return()
    endif()

    set(unityFolder ${CMAKE_BINARY_DIR}/unity/${target})
    set(batchFiles)
    set(index 0)
    while(index LESS count)
        list(SUBLIST batched ${index} ${KESH_UNITY_BATCH_SIZE} members)
        math(EXPR batchNumber "${index} / ${KESH_UNITY_BATCH_SIZE}")
        set(content "")
        foreach(member IN LISTS members)
            string(APPEND content "#include \"${member}\"\n")
        endforeach()
        set(batchFile ${unityFolder}/batch${batchNumber}.cpp)
        # Rewritten only when its list changes, so a reconfigure rebuilds nothing.
        file(CONFIGURE OUTPUT ${batchFile} CONTENT "${content}")
        list(APPEND batchFiles ${batchFile})
        math(EXPR index "${index} + ${KESH_UNITY_BATCH_SIZE}")
    endwhile()
    set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batchFiles})
    # The batch files include the sources from the repository root.
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})

    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" AND (KESH_BUILD_TESTS OR KESH_BUILD_FUZZ))
        kesh_check_sources_alone(${target} ${batched})
    endif()
endfunction()

# kesh_check_sources_alone(<library> <sources>...) compiles the library's batched sources
# (paths from the repository root) each on its own, with the library's include folders,
# definitions, options, precompiled header and dependencies, into kesh-header-check.
function(kesh_check_sources_alone library)
    if(NOT TARGET kesh-header-check)
        add_custom_target(kesh-header-check)
    endif()
    list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
    set(check ${library}-sources-alone)
    add_library(${check} OBJECT EXCLUDE_FROM_ALL ${sources})
    get_target_property(dependencies ${library} LINK_LIBRARIES)
    if(dependencies)
        target_link_libraries(${check} PRIVATE ${dependencies})
    endif()
    target_include_directories(${check} PRIVATE $<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${check} PRIVATE $<TARGET_PROPERTY:${library},COMPILE_DEFINITIONS>)
    target_compile_options(${check} PRIVATE $<TARGET_PROPERTY:${library},COMPILE_OPTIONS> -g0)
    get_target_property(usesVulkan ${library} KESH_USES_VULKAN)
    if(usesVulkan AND KESH_PRECOMPILE_HEADERS)
        target_precompile_headers(${check} PRIVATE ${KESH_VULKAN_PCH_HEADERS})
    endif()
    # After the library, whose own build makes any header its files include.
    add_dependencies(${check} ${library})
    add_dependencies(kesh-header-check ${check})
endfunction()
