# Warnings for our own code; third-party code is included as SYSTEM and builds without them.
add_library(kesh-warnings INTERFACE)
target_compile_options(kesh-warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # RapidJSON 1.1's member iterators compare ambiguously under C++20's rewritten operators,
    # at every FindMember(...) == MemberEnd() of ours; clang warns there, gcc doesn't.
    target_compile_options(kesh-warnings INTERFACE -Wno-ambiguous-reversed-operator)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # gcc 12's optimiser reports impossible lengths (2^63 bytes and more) and offsets in copies
    # inlined from libstdc++'s strings and vectors and Boost's small vectors (as in many a
    # "text" + std::to_string(n)); the sanitizer builds check the real accesses.
    target_compile_options(kesh-warnings INTERFACE -Wno-restrict -Wno-stringop-overflow -Wno-stringop-overread
                                                   -Wno-array-bounds)
endif()
