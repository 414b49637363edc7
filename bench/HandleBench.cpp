// Copying and dropping resource handles, and filling and clearing a frame's collection of
// them. This program replaces the global operator new to count every heap allocation, so it
// is a program of its own.
#include "kesh-gfx/kesh-vkengine/HandleCollection.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

// gcc pairs the replaced operators with the malloc and free inside them and warns of a
// mismatch that is the point of the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    ::operator delete(memory);
}

#pragma GCC diagnostic pop

namespace kesh {
namespace {

ImageHandle sharedResource(1);

// One copy of a handle and its destruction, as a frame keeping what a pass bound. Argument
// 0: every thread copies the same resource's handle (one contended counter); 1: each thread
// copies a resource of its own. "allocs/pair" counts the heap allocations of every thread.
void BM_HandleCopyAndDestroy(benchmark::State& state) {
    ImageHandle const own(2);
    ImageHandle const& source = state.range(0) == 0 ? sharedResource : own;
    uint64_t const allocationsBefore = allocations.load();
    for (auto _ : state) {
        ImageHandle copy(source);
        benchmark::DoNotOptimize(copy);
    }
    state.counters["allocs/pair"] =
        benchmark::Counter(static_cast<double>(allocations.load() - allocationsBefore) / state.iterations());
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
    uint64_t const allocationsBefore = allocations.load();
    for (auto _ : state) {
        for (VertexHandle const& key : keys)
            collection.vertexHandles.push_back(key);
        collection.Clear();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
    state.counters["allocs/fill"] =
        benchmark::Counter(static_cast<double>(allocations.load() - allocationsBefore) / state.iterations());
}
BENCHMARK(BM_HandleCollectionFillAndClear);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
