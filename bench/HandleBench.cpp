// Copying and dropping resource handles, and filling and clearing a frame's collection of
// them. This program counts every heap allocation (HeapAllocations.cpp replaces the global
// operator new), so it is a program of its own.
#include "kesh-gfx/kesh-vkengine/HandleCollection.h"

#include "HeapAllocations.h"

#include <benchmark/benchmark.h>

namespace kesh {
namespace {

ImageHandle sharedResource(1);

// One copy of a handle and its destruction, as a frame keeping what a pass bound. Argument
// 0: every thread copies the same resource's handle (one contended counter); 1: each thread
// copies a resource of its own. "allocs/pair" counts the heap allocations of every thread.
void BM_HandleCopyAndDestroy(benchmark::State& state) {
    ImageHandle const own(2);
    ImageHandle const& source = state.range(0) == 0 ? sharedResource : own;
    uint64_t const allocationsBefore = bench::GetHeapAllocationCount();
    for (auto _ : state) {
        ImageHandle copy(source);
        benchmark::DoNotOptimize(copy);
    }
    state.counters["allocs/pair"] =
        benchmark::Counter(static_cast<double>(bench::GetHeapAllocationCount() - allocationsBefore) / state.iterations());
}
BENCHMARK(BM_HandleCopyAndDestroy)->ArgName("ownResource")->Arg(0)->Arg(1)->Threads(1)->Threads(4)->UseRealTime();

// A frame's collection taking 1,000 handles and letting them go when the frame is recycled;
// the lists keep their capacity, so only the first fill allocates.
void BM_HandleCollectionFillAndClear(benchmark::State& state) {
    std::vector<VertexHandle> keys;
    for (uint64_t id = 1; id <= 1000; ++id)
        keys.emplace_back(id);
    HandleCollection collection;
    for (VertexHandle const& key : keys)
        collection.vertexHandles.push_back(key);
    collection.Clear();
    uint64_t const allocationsBefore = bench::GetHeapAllocationCount();
    for (auto _ : state) {
        for (VertexHandle const& key : keys)
            collection.vertexHandles.push_back(key);
        collection.Clear();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
    state.counters["allocs/fill"] =
        benchmark::Counter(static_cast<double>(bench::GetHeapAllocationCount() - allocationsBefore) / state.iterations());
}
BENCHMARK(BM_HandleCollectionFillAndClear);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
