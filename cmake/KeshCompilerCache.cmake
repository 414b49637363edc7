# Every configuration compiles through ccache when it is installed, so that a rebuild takes the
# objects an earlier build made. (A clone in another folder doesn't share the clang builds'
# objects yet: the AddressSanitizer build names its ignore list by absolute path, and clang's
# precompiled headers hold absolute paths and file times.)
#
# Paths below the repository are made relative (base_dir), the working folder is left out of
# the hash (hash_dir off) and the debug information names sources relative to the repository
# (-ffile-prefix-map), so the same source with the same flags hashes the same in any clone.
# The compiler and every flag are still hashed as ccache does by default. Objects built with a
# precompiled header are cached only with the sloppiness "pch_defines,time_macros": ccache then
# hashes the precompiled header file itself rather than re-deriving its macros, and our code
# uses no __DATE__ or __TIME__.
#
# The cache is the user's (ccache's default folder, outside the repository), bounded at 5 GiB.
option(KESH_USE_CCACHE "Compile through ccache when it is installed" ON)

find_program(KESH_CCACHE_PROGRAM ccache)
if(KESH_USE_CCACHE AND KESH_CCACHE_PROGRAM)
    set(launcher ${CMAKE_COMMAND} -E env
        CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
        CCACHE_NOHASHDIR=1
        CCACHE_SLOPPINESS=pch_defines,time_macros
        CCACHE_MAXSIZE=5G
        ${KESH_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
    add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
endif()
