// The reheat cycle of the hardware and staging buffer pools on lavapipe: after the first
// round every buffer comes from a cold list, so the device allocator is not touched. And the
// staging pool's frame-end pass over many live buffers. Run with VK_DRIVER_FILES pointing at
// lavapipe's driver file.
#include "kesh-gfx/kesh-vkengine/BufferStats.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/HardwareBufferPool.h"
#include "kesh-gfx/kesh-vkengine/StagingBufferPool.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

#include "BenchVulkanDevice.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace kesh {
namespace {

void BM_HardwarePoolReheatCycle(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    GroundsKeeper groundsKeeper;
    HardwareBufferPool pool(*device, groundsKeeper, vk::BufferUsageFlagBits::eVertexBuffer);
    std::unique_ptr<VulkanHardwareBuffer> warmUp = pool.AcquireBuffer(100000);
    vk::Buffer const warmBuffer = warmUp->GetBuffer();
    pool.ReleaseBuffer(std::move(warmUp));
    // A buffer other than the warm one would be a new device allocation.
    int64_t newBuffers = 0;
    for (auto _ : state) {
        std::unique_ptr<VulkanHardwareBuffer> buffer = pool.AcquireBuffer(100000);
        newBuffers += buffer->GetBuffer() != warmBuffer ? 1 : 0;
        pool.ReleaseBuffer(std::move(buffer));
    }
    state.counters["newBuffers"] = static_cast<double>(newBuffers);
}
BENCHMARK(BM_HardwarePoolReheatCycle);

void BM_StagingPoolReheatCycle(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    GroundsKeeper groundsKeeper;
    StagingBufferPool pool(*device, groundsKeeper);
    void* warmMapping = nullptr;
    {
        StagingHandle const warmUp = pool.CreateBuffer(100000);
        warmMapping = warmUp.mappedPointer;
    }
    pool.RecycleGarbage();
    // A mapping other than the warm one would be a new device allocation.
    int64_t newBuffers = 0;
    for (auto _ : state) {
        {
            StagingHandle const handle = pool.CreateBuffer(100000);
            newBuffers += handle.mappedPointer != warmMapping ? 1 : 0;
        }
        pool.RecycleGarbage();
    }
    state.counters["newBuffers"] = static_cast<double>(newBuffers);
}
BENCHMARK(BM_StagingPoolReheatCycle);

// The staging pool's pass at the end of every frame while 10,000 uploads are still in
// flight: every entry is looked at and kept. The smallest buffers (64 KiB each, about
// 650 MB in all) keep the set cheap to make; the pass does not look at their size.
void BM_StagingRecycleGarbageLiveEntries(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    auto const entries = static_cast<size_t>(state.range(0));
    GroundsKeeper groundsKeeper;
    StagingBufferPool pool(*device, groundsKeeper);
    std::vector<StagingHandle> handles;
    handles.reserve(entries);
    for (size_t i = 0; i < entries; ++i) {
        handles.push_back(pool.CreateBuffer(1));
        if (handles.back().mappedPointer == nullptr) {
            state.SkipWithError("staging buffer could not be made");
            return;
        }
    }
    for (auto _ : state)
        pool.RecycleGarbage();

    BufferStats stats;
    pool.GetStats(stats);
    state.counters["liveEntries"] = static_cast<double>(stats.hotCount);
    // Seconds per entry, shown in ns.
    state.counters["perEntry"] = benchmark::Counter(static_cast<double>(entries),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
    // Every buffer is given back before the next benchmark.
    handles.clear();
    pool.RecycleGarbage();
    pool.CollectGarbage();
}
BENCHMARK(BM_StagingRecycleGarbageLiveEntries)->Arg(10000);

}  // namespace
}  // namespace kesh
