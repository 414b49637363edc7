# Every configuration compiles through ccache when it is installed, so that a rebuild, or a
# build in a clone in another folder, takes the objects an earlier build made.
#
# Paths below the repository are made relative (base_dir), the working folder is left out of
# the hash (hash_dir off) and the debug information names sources relative to the repository
# (-ffile-prefix-map), so the same source with the same flags hashes the same in any clone.
# What ccache can't make relative, ccache-launcher.sh spells the same in every clone (with
# Ninja): the paths CMake hands to clang's front end for a precompiled header, and those clang
# writes into one.
# The sanitizer ignore list is hashed by its content, not its path. Clang's precompiled headers
# hold no file times (-fno-pch-timestamp), which ccache needs to cache them.
#
# The compiler and every other flag are still hashed as ccache does by default. Objects built
# with a precompiled header are cached only with the sloppiness "pch_defines,time_macros":
# ccache then hashes the precompiled header file itself rather than re-deriving its macros, and
# our code uses no __DATE__ or __TIME__.
#
# The cache is the user's (ccache's default folder, outside the repository), bounded at 5 GiB.
option(KESH_USE_CCACHE "Compile through ccache when it is installed" ON)

find_program(KESH_CCACHE_PROGRAM ccache)
if(KESH_USE_CCACHE AND KESH_CCACHE_PROGRAM)
    set(environment
        CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
        CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros
        CCACHE_MAXSIZE=5G)
    if(KESH_SANITIZER_IGNORELIST)
        list(APPEND environment
            CCACHE_IGNOREOPTIONS=-fsanitize-ignorelist=*
            CCACHE_EXTRAFILES=${KESH_SANITIZER_IGNORELIST})
    endif()
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
    endif()
    # The launcher's paths are relative to the compiler's working folder, which Ninja keeps at
    # the top of the build for every compile; other generators compile each folder's targets in
    # that folder, where a test suite's shared precompiled header would name files elsewhere.
    if(CMAKE_GENERATOR MATCHES "Ninja")
        set(launcher ${CMAKE_COMMAND} -E env ${environment}
            ${CMAKE_CURRENT_LIST_DIR}/ccache-launcher.sh ${PROJECT_SOURCE_DIR} ${KESH_CCACHE_PROGRAM})
    else()
        set(launcher ${CMAKE_COMMAND} -E env ${environment} ${KESH_CCACHE_PROGRAM})
    endif()
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
    add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
endif()
