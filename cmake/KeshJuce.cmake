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

# JUCE 7.0.5's Linux web view spins: its reader thread polls the child's pipe without waiting,
# and neither side notices the end of the pipe when the other process dies, so a crashed
# viewer leaves the web child running at a full core. The module's one source is compiled from
# a copy beside a patched `native/juce_linux_X11_WebBrowserComponent.cpp` (cmake/juce-patches/);
# every other include falls through to the packaged module. The patch is checked against the
# file it replaces: a JUCE update stops the configuration until the patch is looked at again.
option(KESH_JUCE_PATCH_WEBVIEW "Compile JUCE's Linux web view from the patched copy in cmake/juce-patches" ON)
if(KESH_JUCE_PATCH_WEBVIEW)
    set(kesh_juce_extra_dir ${KESH_JUCE_MODULES_DIR}/juce_gui_extra)
    set(kesh_juce_webview_file native/juce_linux_X11_WebBrowserComponent.cpp)
    set(kesh_juce_webview_sha256 fe98d0a8f26409e08d3c51414d3aab97737a9f95807c1e848304d31d00bbd70b)
    file(SHA256 ${kesh_juce_extra_dir}/${kesh_juce_webview_file} kesh_juce_webview_found)
    if(NOT kesh_juce_webview_found STREQUAL kesh_juce_webview_sha256)
        message(FATAL_ERROR "JUCE's '${kesh_juce_extra_dir}/${kesh_juce_webview_file}' is not the file that "
                            "cmake/juce-patches/ patches (SHA-256 ${kesh_juce_webview_found}): compare the two and "
                            "update the patched copy, or configure with -DKESH_JUCE_PATCH_WEBVIEW=OFF.")
    endif()
    set(kesh_juce_patched_dir ${CMAKE_BINARY_DIR}/juce-patched/juce_gui_extra)
    configure_file(${kesh_juce_extra_dir}/juce_gui_extra.cpp ${kesh_juce_patched_dir}/juce_gui_extra.cpp COPYONLY)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/juce-patches/juce_linux_X11_WebBrowserComponent.cpp
                   ${kesh_juce_patched_dir}/${kesh_juce_webview_file} COPYONLY)
    set_source_files_properties(${kesh_juce_patched_dir}/juce_gui_extra.cpp PROPERTIES
                                INCLUDE_DIRECTORIES ${kesh_juce_extra_dir})
    if(JUCE_FOUND)
        get_target_property(kesh_juce_extra_sources juce_gui_extra INTERFACE_SOURCES)
        list(TRANSFORM kesh_juce_extra_sources REPLACE "^${kesh_juce_extra_dir}/juce_gui_extra\\.cpp$"
             ${kesh_juce_patched_dir}/juce_gui_extra.cpp)
        set_property(TARGET juce_gui_extra PROPERTY INTERFACE_SOURCES ${kesh_juce_extra_sources})
    else()
        get_target_property(kesh_juce_extra_sources kesh-juce SOURCES)
        list(TRANSFORM kesh_juce_extra_sources REPLACE "^${kesh_juce_extra_dir}/juce_gui_extra\\.cpp$"
             ${kesh_juce_patched_dir}/juce_gui_extra.cpp)
        set_property(TARGET kesh-juce PROPERTY SOURCES ${kesh_juce_extra_sources})
    endif()
    if(NOT kesh_juce_extra_sources MATCHES "juce-patched/juce_gui_extra/juce_gui_extra\\.cpp")
        message(FATAL_ERROR "The patched JUCE web view could not replace the module source of juce_gui_extra.")
    endif()
endif()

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

# In the AddressSanitizer build JUCE is compiled as the system's libraries are, without the
# sanitizers' instrumentation: every access our code makes is still checked, and JUCE's modules
# compile in about 40 % less time. The ThreadSanitizer build instruments it, as it must see
# every synchronisation.
if(KESH_SANITIZER STREQUAL "address")
    target_compile_options(kesh-juce PRIVATE -fno-sanitize=all)
endif()
