# Configures the project twice in a scratch folder and fails when the second configuration
# rewrote a source file that the first one generated: a rewritten source recompiles its unit
# and relinks everything above it, although nothing changed.
#   cmake -DSOURCE_DIR=... -DSCRATCH_DIR=... -DGENERATOR=... -DC_COMPILER=... -DCXX_COMPILER=... -P ConfigureTwiceTest.cmake
file(REMOVE_RECURSE ${SCRATCH_DIR})
set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${SCRATCH_DIR} -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
              -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DKESH_BUILD_TESTS=OFF
              -DKESH_BUILD_BENCH=OFF -DKESH_BUILD_FUZZ=OFF)

function(generated_sources result)
    file(GLOB_RECURSE files ${SCRATCH_DIR}/juce-patched/*)
    set(stamps "")
    foreach(file IN LISTS files)
        file(TIMESTAMP ${file} stamp "%s" UTC)
        list(APPEND stamps "${file}@${stamp}")
    endforeach()
    set(${result} ${stamps} PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${configure} RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
    message(FATAL_ERROR "the first configuration failed")
endif()
generated_sources(first)
if(NOT first)
    message(FATAL_ERROR "the configuration generated no patched JUCE sources")
endif()
# Time stamps count whole seconds.
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 2)
execute_process(COMMAND ${configure} RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
    message(FATAL_ERROR "the second configuration failed")
endif()
generated_sources(second)
file(REMOVE_RECURSE ${SCRATCH_DIR})
if(NOT first STREQUAL second)
    message(FATAL_ERROR "the second configuration rewrote generated sources:\n  before ${first}\n  after  ${second}")
endif()
