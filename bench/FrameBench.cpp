// A frame's blackboard and transient allocator: the blackboard's records set and read each
// frame, regions cut from the allocator's pages, and a frame loop of 10,000 regions followed
// by Recycle and the per-frame garbage pass. This program counts every heap allocation
// (HeapAllocations.cpp replaces the global operator new), so it is a program of its own. The
// allocator runs on lavapipe (VK_DRIVER_FILES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json).
#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/GfxTaskProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/PipelineManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include "BenchFrameManagers.h"
#include "BenchVulkanDevice.h"
#include "HeapAllocations.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>

namespace kesh {
namespace {

// Records the size of the engine's own: a pointer and an output table of 2048 bytes.
struct AllocatorRecord {
    void* allocator;
};
struct OutputRecord {
    std::array<uint64_t, 256> words;
};

// One frame's use of the blackboard: cleared, the engine's two records set, both read back.
// After the first frame neither the arena nor the index allocates.
void BM_BlackboardFrame(benchmark::State& state) {
    Blackboard board;
    OutputRecord outputs{};
    int dummy = 0;
    auto frame = [&] {
        board.Clear();
        board.Set(AllocatorRecord{&dummy});
        board.Set(outputs);
        benchmark::DoNotOptimize(board.Get<AllocatorRecord>());
        benchmark::DoNotOptimize(board.Get<OutputRecord>());
    };
    frame();
    uint64_t const allocationsBefore = bench::GetHeapAllocationCount();
    for (auto _ : state)
        frame();
    state.counters["allocs/frame"] = benchmark::Counter(
        static_cast<double>(bench::GetHeapAllocationCount() - allocationsBefore) / state.iterations());
}
BENCHMARK(BM_BlackboardFrame);

// A frame's transient allocator on the managers it needs, on the shared bench device.
struct FrameAllocator {
    explicit FrameAllocator(VulkanLogicalDevice& device)
        : managers(device),
          allocator(device, managers.bufferManager, managers.pipelineManager, managers.groundsKeeper) {}

    // What the engine does between two uses of a frame.
    void NextFrame() {
        allocator.Recycle();
        managers.groundsKeeper.RecycleGarbage();
    }

    bench::FrameManagers managers;
    TransientAllocator allocator;
};

// One region of 100 bytes, dropped at once as drawing code does after writing it. Every
// 8,000 regions (about one page of 128-byte steps) the frame is recycled, so the figure
// includes a page's turnover spread over its regions.
template <typename Allocate>
void RunRegionBenchmark(benchmark::State& state, Allocate&& allocate) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    FrameAllocator frame(*device);
    uint64_t count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(allocate(frame.allocator).mappedData);
        if (++count % 8000 == 0)
            frame.NextFrame();
    }
}

void BM_AllocateVertexRegion(benchmark::State& state) {
    RunRegionBenchmark(state, [](TransientAllocator& allocator) { return allocator.AllocateVertexRegion(100); });
}
BENCHMARK(BM_AllocateVertexRegion);

void BM_AllocateUniformRegion(benchmark::State& state) {
    RunRegionBenchmark(state, [](TransientAllocator& allocator) { return allocator.AllocateUniformRegion(100); });
}
BENCHMARK(BM_AllocateUniformRegion);

// A frame of 10,000 vertex regions of 256 bytes (three pages), then Recycle and the garbage
// pass. After warm-up the pages come back from the buffer manager's free list: the software
// buffers it holds and the device allocator's live allocations stay as they were.
void BM_FrameLoop10000Regions(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    FrameAllocator frame(*device);
    auto renderFrame = [&] {
        for (int i = 0; i < 10'000; ++i)
            benchmark::DoNotOptimize(frame.allocator.AllocateVertexRegion(256).mappedData);
        frame.NextFrame();
    };
    auto softwareBuffers = [&] {
        BufferStats const software = frame.managers.bufferManager.GetStats().software;
        return software.hotCount + software.coldCount;
    };
    for (int warmUp = 0; warmUp < 3; ++warmUp)
        renderFrame();
    uint64_t const buffersBefore = softwareBuffers();
    uint64_t const deviceAllocationsBefore = device->allocator->CalculateStatistics().total.allocationCount;
    uint64_t const heapBefore = bench::GetHeapAllocationCount();
    for (auto _ : state)
        renderFrame();
    state.counters["softwareBuffers"] = benchmark::Counter(static_cast<double>(buffersBefore));
    state.counters["newSoftwareBuffers"] = benchmark::Counter(static_cast<double>(softwareBuffers() - buffersBefore));
    state.counters["deviceAllocationDelta"] = benchmark::Counter(static_cast<double>(
        device->allocator->CalculateStatistics().total.allocationCount - deviceAllocationsBefore));
    state.counters["heapAllocs/frame"] = benchmark::Counter(
        static_cast<double>(bench::GetHeapAllocationCount() - heapBefore) / state.iterations());
}
BENCHMARK(BM_FrameLoop10000Regions)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh

BENCHMARK_MAIN();
