// Heap allocations of a pooled task. This program counts every allocation of every thread
// (HeapAllocations.cpp replaces the global operator new), so it is a program of its own.
#include "kesh-core/Tasks/TaskManager.h"

#include "HeapAllocations.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace kesh {
namespace {

// A capture of 64 bytes, as the hot path's span, snapshot handle and channel list.
struct Capture {
    std::shared_ptr<int> reader;
    uint64_t span[2];
    uint16_t channels[16];
};
static_assert(sizeof(Capture) == 64);

// Queue one pooled task and wait for it; the counter "allocs/task" is every heap allocation
// of every thread divided by the tasks run. The shared result state is the one expected.
void BM_PooledTaskWith64ByteCapture(benchmark::State& state) {
    TaskManager tasks(2);
    auto reader = std::make_shared<int>(1);
    // The first tasks let the queue make its per-producer blocks.
    for (int i = 0; i < 1024; ++i)
        tasks.Queue([] { return true; })->done.WaitForTrigger();

    uint64_t const before = bench::GetHeapAllocationCount();
    for (auto _ : state) {
        auto result = tasks.Queue([capture = Capture{reader, {1, 2}, {3}}] {
            return capture.span[0] + capture.channels[0] + static_cast<uint64_t>(*capture.reader);
        });
        result->done.WaitForTrigger();
        benchmark::DoNotOptimize(result->result);
    }
    uint64_t const counted = bench::GetHeapAllocationCount() - before;
    state.counters["allocs/task"] =
        benchmark::Counter(static_cast<double>(counted) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PooledTaskWith64ByteCapture)->UseRealTime();

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
