# Run-time files a program reads from its own folder (the theme, the sampler page, the views'
# shader sources, the documentation page, the instrumentation library and the example program)
# are copied beside it before it is built, and again whenever one of them changes: an edited or
# rebuilt file must reach the program without the program itself being relinked.

# Several test suites of one folder copy the same files into it: with Ninja the copies run one
# at a time (they take milliseconds), since two copies writing one file at once can fail.
set_property(GLOBAL APPEND PROPERTY JOB_POOLS kesh-copy=1)

# kesh_copy_step(<target> <name> DEPENDS <files or targets...> COMMANDS <command arguments...>)
# runs the copying commands whenever something in DEPENDS is newer than the last copy.
function(kesh_copy_step target name)
    cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "DEPENDS;COMMANDS")
    set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}-${name}.copied)
    add_custom_command(OUTPUT ${stamp}
        ${arg_COMMANDS}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${arg_DEPENDS}
        JOB_POOL kesh-copy
        COMMENT "Copying the ${name} beside ${target}")
    add_custom_target(${target}-copy-${name} DEPENDS ${stamp})
    add_dependencies(${target} ${target}-copy-${name})
endfunction()

# kesh_copy_beside(<target> <name> <folder> <subfolder>) copies a folder into <subfolder>
# beside the target's file.
function(kesh_copy_beside target name folder subfolder)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
    kesh_copy_step(${target} ${name} DEPENDS ${files}
        COMMANDS COMMAND ${CMAKE_COMMAND} -E copy_directory ${folder} $<TARGET_FILE_DIR:${target}>/${subfolder})
endfunction()

# kesh_copy_programs_beside(<target> <name> <program targets...>) copies other targets' files
# (a library, a program) beside the target's file.
function(kesh_copy_programs_beside target name)
    set(commands)
    foreach(program IN LISTS ARGN)
        list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${program}>
             $<TARGET_FILE_DIR:${target}>/)
    endforeach()
    kesh_copy_step(${target} ${name} DEPENDS ${ARGN} COMMANDS ${commands})
endfunction()

# kesh_copy_documentation(<target>) writes the project's README as a local page into
# "Resources/Documentation/README.html" beside the target's file: the viewer's Help menu opens it.
set(KESH_DOCUMENTATION_PAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KeshDocumentationPage.cmake)
function(kesh_copy_documentation target)
    set(readme ${PROJECT_SOURCE_DIR}/README.md)
    kesh_copy_step(${target} documentation DEPENDS ${readme} ${KESH_DOCUMENTATION_PAGE_SCRIPT}
        COMMANDS COMMAND ${CMAKE_COMMAND} -DSOURCE=${readme}
                 -DOUTPUT=$<TARGET_FILE_DIR:${target}>/Resources/Documentation/README.html
                 -P ${KESH_DOCUMENTATION_PAGE_SCRIPT})
endfunction()
