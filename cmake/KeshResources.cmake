# kesh_copy_beside(<target> <name> <folder> <subfolder>) copies a folder of run-time files (a
# theme, a page, shader sources) into <subfolder> beside the target's file before the target is
# built, and again whenever a file in it changes: a program and its tests read these files at
# run time, so an edited file must reach them without the program being relinked.
function(kesh_copy_beside target name folder subfolder)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}-${name}.copied)
    add_custom_command(OUTPUT ${stamp}
        COMMAND ${CMAKE_COMMAND} -E copy_directory ${folder} $<TARGET_FILE_DIR:${target}>/${subfolder}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${files}
        COMMENT "Copying the ${name} beside ${target}")
    add_custom_target(${target}-copy-${name} DEPENDS ${stamp})
    add_dependencies(${target} ${target}-copy-${name})
endfunction()

# kesh_copy_programs_beside(<target> <name> <program targets...>) copies the files of other
# targets (the instrumentation library, the example program) beside the target's file, again
# whenever one of them is rebuilt, even when the target itself is not relinked.
function(kesh_copy_programs_beside target name)
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}-${name}.copied)
    set(copies)
    foreach(program IN LISTS ARGN)
        list(APPEND copies COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${program}>
             $<TARGET_FILE_DIR:${target}>/)
    endforeach()
    add_custom_command(OUTPUT ${stamp}
        ${copies}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${ARGN}
        COMMENT "Copying the ${name} beside ${target}")
    add_custom_target(${target}-copy-${name} DEPENDS ${stamp})
    add_dependencies(${target} ${target}-copy-${name})
endfunction()
