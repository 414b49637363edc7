# JUCE 7.0.5, the framework of the viewer's windows: its modules core, events, data
# structures, graphics, GUI basics and GUI extra, compiled once per configuration into the
# static library kesh-juce, one translation unit per module, without our warnings. Every
# target that uses JUCE links kesh-juce and compiles none of JUCE itself; so a configuration
# compiles JUCE only when a target it builds needs it: never for the fuzz targets, and in the
# ThreadSanitizer build only for a suite marked TSAN that links it.
#
# JUCE's own CMake package (Debian's juce-modules-source ships it) supplies the modules and
# their system libraries; without it the module sources are taken from where that package
# puts them (-DCMAKE_DISABLE_FIND_PACKAGE_JUCE=ON takes that road on purpose). Our headers
# include a module's header only where they derive from or hold a JUCE type, and
# forward-declare the rest.
set(kesh_juce_modules juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra)

find_package(JUCE 7.0.5 EXACT CONFIG QUIET)
find_package(PkgConfig REQUIRED)
# The web view's headers (JUCE opens GTK and WebKit at run time) and curl for its URLs.
pkg_check_modules(KESH_JUCE_WEBKIT REQUIRED IMPORTED_TARGET gtk+-x11-3.0 webkit2gtk-4.0)
pkg_check_modules(KESH_JUCE_LIBS REQUIRED IMPORTED_TARGET freetype2 libcurl libpng libjpeg zlib)

add_library(kesh-juce STATIC)
if(JUCE_FOUND)
    set(KESH_JUCE_MODULES_DIR ${JUCE_MODULES_DIR})
    # The module targets add their sources to whatever links them: here, and only here.
    target_link_libraries(kesh-juce PRIVATE juce::juce_gui_extra)
else()
    find_path(KESH_JUCE_MODULES_DIR juce_core/juce_core.h PATHS /usr/share/juce/modules NO_DEFAULT_PATH REQUIRED)
    foreach(module IN LISTS kesh_juce_modules)
        target_sources(kesh-juce PRIVATE ${KESH_JUCE_MODULES_DIR}/${module}/${module}.cpp)
    endforeach()
    target_link_libraries(kesh-juce PUBLIC rt ${CMAKE_DL_LIBS} Threads::Threads)
endif()
message(STATUS "JUCE modules: ${KESH_JUCE_MODULES_DIR}")

# A module whose one file needs mending is compiled from a copy of its module source beside a
# patched copy of that file (cmake/juce-patches/); every other include falls through to the
# packaged module. Each patch is checked against the file it replaces: a JUCE update stops the
# configuration until the patch is looked at again. The module source's copy names the files
# patched beside it, so that a patch added to a module, or taken away, recompiles the module
# in a build folder that compiled it before (the compiler's list of included files would not
# tell); kesh_juce_write_patched_modules writes it once every patch of the module is known, and
# kesh_juce_remove_stale_patches deletes the copies of patches no longer applied. Every copy is
# written only when its text changes: a configuration that changes nothing rebuilds nothing.
#   kesh_juce_patch(<module> <file in the module> <SHA-256 of the packaged file> <option>)
function(kesh_juce_patch module file sha256 option)
    set(module_dir ${KESH_JUCE_MODULES_DIR}/${module})
    get_filename_component(name ${file} NAME)
    file(SHA256 ${module_dir}/${file} found)
    if(NOT found STREQUAL sha256)
        message(FATAL_ERROR "JUCE's '${module_dir}/${file}' is not the file that cmake/juce-patches/ patches "
                            "(SHA-256 ${found}): compare the two and update the patched copy, or configure with "
                            "-D${option}=OFF.")
    endif()
    set(patched_dir ${CMAKE_BINARY_DIR}/juce-patched/${module})
    set_property(GLOBAL APPEND PROPERTY kesh_juce_patched_files ${patched_dir}/${file})
    set_property(GLOBAL APPEND PROPERTY kesh_juce_patched_modules ${module})
    # configure_file writes only when the text changes.
    configure_file(${PROJECT_SOURCE_DIR}/cmake/juce-patches/${name} ${patched_dir}/${file} COPYONLY)
    set_source_files_properties(${patched_dir}/${module}.cpp PROPERTIES INCLUDE_DIRECTORIES ${module_dir})
    if(JUCE_FOUND)
        set(target ${module})
        set(property INTERFACE_SOURCES)
    else()
        set(target kesh-juce)
        set(property SOURCES)
    endif()
    get_target_property(sources ${target} ${property})
    list(TRANSFORM sources REPLACE "^${module_dir}/${module}\\.cpp$" ${patched_dir}/${module}.cpp)
    set_property(TARGET ${target} PROPERTY ${property} ${sources})
    if(NOT sources MATCHES "juce-patched/${module}/${module}\\.cpp")
        message(FATAL_ERROR "The patched ${name} could not replace the module source of ${module}.")
    endif()
endfunction()

# JUCE 7.0.5's Linux web view spins: its reader thread polls the child's pipe without waiting,
# and neither side notices the end of the pipe when the other process dies, so a crashed
# viewer leaves the web child running at a full core.
option(KESH_JUCE_PATCH_WEBVIEW "Compile JUCE's Linux web view from the patched copy in cmake/juce-patches" ON)
if(KESH_JUCE_PATCH_WEBVIEW)
    kesh_juce_patch(juce_gui_extra native/juce_linux_X11_WebBrowserComponent.cpp
                    fe98d0a8f26409e08d3c51414d3aab97737a9f95807c1e848304d31d00bbd70b KESH_JUCE_PATCH_WEBVIEW)
endif()

# Each of JUCE 7.0.5's Linux windows ticks at the display's refresh rate (100 Hz on a display
# that reports none) for as long as it exists, painting or not, and so wakes two threads that
# often in a viewer that shows nothing new. The patched windows tick once a second while they
# have nothing to paint. The same copy gives every display the scale of the X resources'
# "Xft.dpi" where they set it: JUCE's own guess went from 1 to 2 and back on one screen.
option(KESH_JUCE_PATCH_WINDOW_TICKS "Compile JUCE's Linux windows from the patched copy in cmake/juce-patches" ON)
if(KESH_JUCE_PATCH_WINDOW_TICKS)
    kesh_juce_patch(juce_gui_basics native/juce_linux_Windowing.cpp
                    20c9f9c5ca1276c63fff0ee6013ae73bb77ce47b82f3282e8bd2c358d0c3fd5c KESH_JUCE_PATCH_WINDOW_TICKS)
endif()

# JUCE 7.0.5 places a Linux window's frame where its content was asked to be until the window
# manager has framed it, and its content there after (it takes the frame off once it knows
# it), so a window opened on the bounds another one was closed with came up lower by the
# title bar whenever it was placed before its frame was known. The patched window system asks
# the window manager for StaticGravity, under which a position is always the content's. It
# also hands the windows the events that one of its requests read off the connection ahead of
# the answer: JUCE's message loop looks only at the connection, and left them queued until the
# server sent something more (a window kept an earlier size of a storm of resizes, and what a
# dropped drag's image had covered was not painted again, until the pointer moved). Nor does
# it read a window's place before the window is mapped, while a window manager frames it in
# the screen's corner: its first paint asked for that place, and the window went there.
option(KESH_JUCE_PATCH_WINDOW_POSITION "Compile JUCE's X window system from the patched copy in cmake/juce-patches" ON)
if(KESH_JUCE_PATCH_WINDOW_POSITION)
    kesh_juce_patch(juce_gui_basics native/x11/juce_linux_XWindowSystem.cpp
                    7df227ec74c7c5fabb6cf4047c662d4ef9f873081001ae0a8960baad40024d3d KESH_JUCE_PATCH_WINDOW_POSITION)
endif()

# The module source of each patched module, headed by the names of its patched files.
function(kesh_juce_write_patched_modules)
    get_property(modules GLOBAL PROPERTY kesh_juce_patched_modules)
    list(REMOVE_DUPLICATES modules)
    get_property(files GLOBAL PROPERTY kesh_juce_patched_files)
    foreach(module IN LISTS modules)
        set(patched_dir ${CMAKE_BINARY_DIR}/juce-patched/${module})
        set(patched ${files})
        list(FILTER patched INCLUDE REGEX "^${patched_dir}/")
        list(TRANSFORM patched REPLACE "^${patched_dir}/" "")
        list(JOIN patched ", " patched)
        set(source ${KESH_JUCE_MODULES_DIR}/${module}/${module}.cpp)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
        file(READ ${source} text)
        set(text "// Compiled with the patched copies of: ${patched}\n${text}")
        set(copy ${patched_dir}/${module}.cpp)
        set(written "")
        if(EXISTS ${copy})
            file(READ ${copy} written)
        endif()
        if(NOT written STREQUAL text)
            file(WRITE ${copy} "${text}")
        endif()
    endforeach()
endfunction()
kesh_juce_write_patched_modules()

# A patch switched off leaves no copy behind for the module source to include.
function(kesh_juce_remove_stale_patches)
    get_property(patched GLOBAL PROPERTY kesh_juce_patched_files)
    file(GLOB_RECURSE copies ${CMAKE_BINARY_DIR}/juce-patched/*)
    foreach(copy IN LISTS copies)
        file(RELATIVE_PATH path ${CMAKE_BINARY_DIR}/juce-patched ${copy})
        string(REGEX REPLACE "/.*" "" module ${path})
        if(NOT path MATCHES "^${module}/${module}\\.cpp$" AND NOT copy IN_LIST patched)
            file(REMOVE ${copy})
        endif()
    endforeach()
endfunction()
kesh_juce_remove_stale_patches()

target_include_directories(kesh-juce SYSTEM PUBLIC ${KESH_JUCE_MODULES_DIR})
target_include_directories(kesh-juce SYSTEM PRIVATE
    $<TARGET_PROPERTY:PkgConfig::KESH_JUCE_WEBKIT,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(kesh-juce PUBLIC PkgConfig::KESH_JUCE_LIBS)
# The same settings for JUCE and for every file that includes it: they change class layouts.
# The child process of the web view is started through the application's main (see the GUI
# test main), which needs juce_events to know that juce_gui_extra is there.
target_compile_definitions(kesh-juce PUBLIC
    $<IF:$<CONFIG:Debug>,DEBUG=1 _DEBUG=1,NDEBUG=1 _NDEBUG=1>
    LINUX=1
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_WEB_BROWSER=1
    JUCE_USE_CURL=1
    JUCE_DISPLAY_SPLASH_SCREEN=0
)
foreach(module IN LISTS kesh_juce_modules)
    target_compile_definitions(kesh-juce PUBLIC JUCE_MODULE_AVAILABLE_${module}=1)
endforeach()
# JUCE 7.0.5 asks curl for a length the way curl 7.55 deprecated; curl marks it deprecated
# for gcc only, which would warn of it in every build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_definitions(kesh-juce PRIVATE CURL_DISABLE_DEPRECATION=1)
endif()

# In the AddressSanitizer build JUCE is compiled as the system's libraries are, without the
# sanitizers' instrumentation: every access our code makes is still checked, and JUCE's modules
# compile in about 40 % less time. The ThreadSanitizer build instruments it, as it must see
# every synchronisation.
if(KESH_SANITIZER STREQUAL "address")
    target_compile_options(kesh-juce PRIVATE -fno-sanitize=all)
endif()
