#include "kesh-core/Tasks/TaskManager.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/ScopedLock.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace kesh {
namespace {

// The logger and every service take this lock once per call, almost always uncontended.
void BM_CriticalSectionUncontended(benchmark::State& state) {
    CriticalSection section;
    for (auto _ : state) {
        ScopedLock lock(section);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_CriticalSectionUncontended);

// Submitting a batch of tiny tasks and waiting for all of them: queue, pool and wake-ups.
void BM_TaskSubmitAndGet(benchmark::State& state) {
    TaskManager tasks(4);
    std::vector<SharedFuture<int>> futures;
    futures.reserve(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (int i = 0; i < state.range(0); ++i)
            futures.push_back(tasks.Submit([i] { return i; }));
        for (auto& future : futures)
            benchmark::DoNotOptimize(future.Get());
        futures.clear();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TaskSubmitAndGet)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

}  // namespace
}  // namespace kesh
