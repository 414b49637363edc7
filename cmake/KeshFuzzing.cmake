# Fuzz targets: libFuzzer programs that feed generated input to the readers of outside input.
# They build with clang and KESH_BUILD_FUZZ=ON in an AddressSanitizer configuration
# (KESH_SANITIZER=address, which brings UndefinedBehaviorSanitizer too): the test command's own
# clang build, or a configuration of their own (scripts/fuzz.sh). Every library a fuzz target
# links is instrumented for libFuzzer's coverage; the rest of the build is not.
#
# kesh_add_fuzz_target(<name> SOURCES <files...> LIBS <libraries...>)
# builds fuzz-<name> from the sources (relative to the calling folder) and links the libraries
# and libFuzzer's main. Its seed corpus is fuzz/corpus/<name>/, which must exist: small valid
# inputs, and every input that once showed a fault. The target kesh-fuzz-targets builds them
# all, and <build>/fuzz-targets.txt lists them for scripts/fuzz.sh, one line each: the name,
# the program and the corpus folder, separated by tabs.
option(KESH_BUILD_FUZZ "Build the libFuzzer targets in fuzz/ (clang, KESH_SANITIZER=address)" OFF)

if(KESH_BUILD_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "KESH_BUILD_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
    endif()
    if(NOT KESH_SANITIZER STREQUAL "address")
        message(FATAL_ERROR "KESH_BUILD_FUZZ needs KESH_SANITIZER=address, not '${KESH_SANITIZER}'")
    endif()
    add_custom_target(kesh-fuzz-targets)
endif()

function(kesh_add_fuzz_target name)
    if(NOT KESH_BUILD_FUZZ)
        return()
    endif()
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS")
    set(corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
    if(NOT IS_DIRECTORY ${corpus})
        message(FATAL_ERROR "Fuzz target '${name}' has no seed corpus folder '${corpus}'")
    endif()
    set(target fuzz-${name})
    add_executable(${target} ${arg_SOURCES})
    target_link_libraries(${target} PRIVATE ${arg_LIBS} kesh-warnings)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(kesh-fuzz-targets ${target})
    set_property(GLOBAL APPEND PROPERTY KESH_FUZZ_TARGETS ${target})
    set_property(GLOBAL APPEND PROPERTY KESH_FUZZ_TARGET_LINES "${name}\t$<TARGET_FILE:${target}>\t${corpus}\n")
endfunction()

# kesh_instrument_for_fuzzing(<target>) compiles the target, and every library of ours it links
# (directly or through other libraries), with libFuzzer's coverage instrumentation.
function(kesh_instrument_for_fuzzing target)
    get_property(done GLOBAL PROPERTY KESH_FUZZ_INSTRUMENTED_${target} SET)
    if(done)
        return()
    endif()
    set_property(GLOBAL PROPERTY KESH_FUZZ_INSTRUMENTED_${target} ON)
    get_target_property(type ${target} TYPE)
    get_target_property(imported ${target} IMPORTED)
    if(imported)
        return()
    endif()
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
        target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
        get_target_property(libraries ${target} LINK_LIBRARIES)
    else()
        set(libraries)
    endif()
    get_target_property(interfaceLibraries ${target} INTERFACE_LINK_LIBRARIES)
    foreach(library IN LISTS libraries interfaceLibraries)
        if(TARGET "${library}")
            kesh_instrument_for_fuzzing(${library})
        endif()
    endforeach()
endfunction()

# Writes <build>/fuzz-targets.txt and instruments what the targets link; called once, after
# every target was added.
function(kesh_write_fuzz_target_list)
    if(NOT KESH_BUILD_FUZZ)
        return()
    endif()
    get_property(targets GLOBAL PROPERTY KESH_FUZZ_TARGETS)
    foreach(target IN LISTS targets)
        kesh_instrument_for_fuzzing(${target})
    endforeach()
    get_property(lines GLOBAL PROPERTY KESH_FUZZ_TARGET_LINES)
    string(REPLACE ";" "" content "${lines}")
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${content}")
endfunction()
