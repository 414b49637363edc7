# Checks that LIBRARY defines exactly the functions that HEADER declares with VEAPI_EXPORT in
# its dynamic symbol table, and that there are 23 of them.
#   cmake -DLIBRARY=<libVeApi.so> -DHEADER=<VeApi.h> -P CheckExports.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND nm -D --defined-only --format=posix ${LIBRARY}
                OUTPUT_VARIABLE symbolTable RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "nm could not read '${LIBRARY}'")
endif()

# Symbols the linker defines in every shared object, not the library's own.
set(linkerSymbols _edata _end __bss_start _init _fini)
string(REPLACE "\n" ";" lines "${symbolTable}")
set(exported)
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+) ")
        if(NOT CMAKE_MATCH_1 IN_LIST linkerSymbols)
            list(APPEND exported ${CMAKE_MATCH_1})
        endif()
    endif()
endforeach()

file(READ ${HEADER} header)
string(REGEX MATCHALL "VEAPI_EXPORT [^(]* (ve[A-Za-z]+)\\(" declarations "${header}")
set(declared)
foreach(declaration IN LISTS declarations)
    string(REGEX REPLACE ".* (ve[A-Za-z]+)\\($" "\\1" name "${declaration}")
    list(APPEND declared ${name})
endforeach()

list(SORT exported)
list(SORT declared)
list(LENGTH declared numDeclared)
if(NOT numDeclared EQUAL 23)
    message(FATAL_ERROR "VeApi.h declares ${numDeclared} exported functions, not 23: ${declared}")
endif()
if(NOT exported STREQUAL declared)
    message(FATAL_ERROR "libVeApi.so exports\n  ${exported}\nbut the C interface is\n  ${declared}")
endif()
message(STATUS "libVeApi.so exports exactly the 23 functions of the C interface")
