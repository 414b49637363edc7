# Warnings for our own code; third-party code is included as SYSTEM and builds without them.
add_library(kesh-warnings INTERFACE)
target_compile_options(kesh-warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # RapidJSON 1.1's member iterators compare ambiguously under C++20's rewritten operators,
    # at every FindMember(...) == MemberEnd() of ours; clang warns there, gcc doesn't.
    target_compile_options(kesh-warnings INTERFACE -Wno-ambiguous-reversed-operator)
endif()
