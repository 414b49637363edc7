#pragma once

// What the benches that run the real library as a program share: the count of records the
// library says it dropped for its viewer, read from its log, and the checks each such bench
// opens with.
#include "tests/support/NetworkSandbox.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace kesh::bench {

// Records the library dropped for its viewer, from its log lines ("VeApi: TCP output dropped
// <count> records for its viewer, ..."), once CountDropsInLog is the library's log hook.
inline std::atomic<uint64_t> droppedByLibrary{0};

inline void CountDropsInLog(char, char const* text) {
    char const phrase[] = "TCP output dropped ";
    if (char const* found = std::strstr(text, phrase))
        droppedByLibrary += std::strtoull(found + sizeof(phrase) - 1, nullptr, 10);
}

// The bench's program once it may run: inside the private network namespace (the library
// broadcasts) and with the library loaded and set up (its `ready`). Otherwise the bench is
// skipped with the reason, and null.
template <typename Program>
Program* OpenProgram(benchmark::State& state, Program& (*getProgram)()) {
    if (!test::IsNetworkPrivate()) {
        state.SkipWithError("needs the private network namespace");
        return nullptr;
    }
    Program& program = getProgram();
    if (!program.ready) {
        state.SkipWithError("the library could not be loaded or set up");
        return nullptr;
    }
    return &program;
}

}  // namespace kesh::bench
