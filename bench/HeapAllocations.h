#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace kesh::bench {

// Every heap allocation of a program that links HeapAllocations.cpp is counted, on every
// thread, through a replaced global operator new; a benchmark reports how many one
// operation makes by reading the counts before and after it.
uint64_t GetHeapAllocationCount();
uint64_t GetHeapAllocatedBytes();

// Reports the heap allocations of a benchmark's loop, per iteration, as the counter
// "allocations": made before the loop, it reads the count when it goes.
class AllocationCounter {
public:
    explicit AllocationCounter(benchmark::State& benchmarkState)
        : state(benchmarkState), count(GetHeapAllocationCount()) {}
    ~AllocationCounter() {
        state.counters["allocations"] =
            static_cast<double>(GetHeapAllocationCount() - count) / static_cast<double>(state.iterations());
    }
    AllocationCounter(AllocationCounter const&) = delete;
    AllocationCounter& operator=(AllocationCounter const&) = delete;

private:
    benchmark::State& state;
    uint64_t count;
};

}  // namespace kesh::bench
