# Warnings for our own code; third-party code is included as SYSTEM and builds without them.
add_library(kesh-warnings INTERFACE)
target_compile_options(kesh-warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
