#pragma once

namespace kesh {

// Stops the program after writing "<file>(Ln.<line>): <message>" to standard error. For a
// broken contract after which going on would corrupt state (a lock released by a thread
// that does not hold it); in every build, unlike assert.
[[noreturn]] void StopOnBrokenContract(char const* file, int line, char const* message);

}  // namespace kesh

// Checks a contract in every build: stops the program when the condition is false.
#define KESH_CHECK(condition, message)                                                                                 \
    do {                                                                                                               \
        if (!(condition)) [[unlikely]]                                                                                 \
            ::kesh::StopOnBrokenContract(__FILE__, __LINE__, message);                                                 \
    } while (false)
