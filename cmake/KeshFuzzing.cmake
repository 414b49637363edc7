# Fuzz targets: libFuzzer programs that feed generated input to the readers of outside input.
# They build only in a configuration of their own, with clang and KESH_BUILD_FUZZ=ON (see
# scripts/fuzz.sh); there every library is instrumented for coverage and built with
# AddressSanitizer and UndefinedBehaviorSanitizer, in place of KESH_SANITIZER.
#
# kesh_add_fuzz_target(<name> SOURCES <files...> LIBS <libraries...>)
# builds fuzz-<name> from the sources (relative to the calling folder) and links the libraries
# and libFuzzer's main. Its seed corpus is fuzz/corpus/<name>/, which must exist: small valid
# inputs, and every input that once showed a fault. The target kesh-fuzz-targets builds them
# all, and <build>/fuzz-targets.txt lists them for scripts/fuzz.sh, one line each: the name,
# the program and the corpus folder, separated by tabs.
option(KESH_BUILD_FUZZ "Build the libFuzzer targets in fuzz/ (clang only)" OFF)

if(KESH_BUILD_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "KESH_BUILD_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
    endif()
    if(NOT KESH_SANITIZER STREQUAL "")
        message(FATAL_ERROR "KESH_BUILD_FUZZ brings its own sanitizers; leave KESH_SANITIZER empty")
    endif()
    # Only the fuzz programs get libFuzzer's main; everything they link reports coverage.
    # Optimised a little for more runs a second, with assertions kept.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                        -fno-omit-frame-pointer -O1
                        -fsanitize-ignorelist=${PROJECT_SOURCE_DIR}/fuzz/sanitizer-ignorelist.txt)
    add_link_options(-fsanitize=address,undefined)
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
    set_property(GLOBAL APPEND PROPERTY KESH_FUZZ_TARGET_LINES "${name}\t$<TARGET_FILE:${target}>\t${corpus}\n")
endfunction()

# Writes <build>/fuzz-targets.txt; called once, after every target was added.
function(kesh_write_fuzz_target_list)
    if(NOT KESH_BUILD_FUZZ)
        return()
    endif()
    get_property(lines GLOBAL PROPERTY KESH_FUZZ_TARGET_LINES)
    string(REPLACE ";" "" content "${lines}")
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${content}")
endfunction()
