// The buffer and image managers on lavapipe: resolving a handle, the create, drop, recycle,
// create cycle (after warm-up every object comes back from a cold list, so the allocator's
// count of live allocations never rises), and a garbage pass over 10,000 live entries. Run
// with VK_DRIVER_FILES pointing at lavapipe's driver file.
#include "kesh-gfx/kesh-vkengine/BufferManager.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include "BenchVulkanDevice.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace kesh {
namespace {

uint64_t CountLiveAllocations(VulkanLogicalDevice const& device) {
    return device.allocator->CalculateStatistics().total.allocationCount;
}

ImageFormat Image256() {
    ImageFormat format;
    format.width = 256;
    format.height = 256;
    format.format = vk::Format::eR8G8B8A8Unorm;
    return format;
}

void BM_FindBufferForHandle(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    GroundsKeeper groundsKeeper;
    BufferManager manager(*device, groundsKeeper);
    // A table of some size, as during a frame.
    std::vector<VertexHandle> handles;
    for (int i = 0; i < 64; ++i)
        handles.push_back(manager.CreateVertexBuffer(1000));
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.FindBufferForHandle(handles[next]));
        next = (next + 1) % handles.size();
    }
}
BENCHMARK(BM_FindBufferForHandle);

void BM_FindImageForHandle(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    GroundsKeeper groundsKeeper;
    std::unique_ptr<ImageManager> manager = ImageManager::Create(*device, groundsKeeper);
    std::vector<ImageHandle> handles;
    ImageFormat format = Image256();
    format.width = 16;
    format.height = 16;
    for (int i = 0; i < 64; ++i)
        handles.push_back(manager->CreateImage(format));
    size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager->FindImageForHandle(handles[next]));
        next = (next + 1) % handles.size();
    }
}
BENCHMARK(BM_FindImageForHandle);

// One round of the cycle: create, drop, recycle, then the create that must reuse (dropped and
// recycled in turn); reports
// the rounds in which the allocator held more live allocations than after warm-up.
template <typename Create>
void RunReuseCycle(benchmark::State& state, VulkanLogicalDevice& device, GroundsKeeper& groundsKeeper,
                   Create&& create) {
    {
        auto warmUp = create();
    }
    groundsKeeper.RecycleGarbage();
    uint64_t const warmAllocations = CountLiveAllocations(device);
    int64_t newAllocations = 0;
    for (auto _ : state) {
        {
            auto first = create();
        }
        groundsKeeper.RecycleGarbage();
        {
            auto second = create();
            benchmark::DoNotOptimize(second.GetID());
            state.PauseTiming();
            newAllocations += CountLiveAllocations(device) > warmAllocations ? 1 : 0;
            state.ResumeTiming();
        }
        // The second one goes cold again for the next round.
        groundsKeeper.RecycleGarbage();
    }
    state.counters["newAllocations"] = static_cast<double>(newAllocations);
}

void BM_VertexBufferReuseCycle(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    GroundsKeeper groundsKeeper;
    BufferManager manager(*device, groundsKeeper);
    RunReuseCycle(state, *device, groundsKeeper, [&] { return manager.CreateVertexBuffer(100000); });
}
BENCHMARK(BM_VertexBufferReuseCycle);

void BM_SoftwareBufferReuseCycle(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    GroundsKeeper groundsKeeper;
    BufferManager manager(*device, groundsKeeper);
    RunReuseCycle(state, *device, groundsKeeper, [&] { return manager.CreateSoftwareBuffer(65536); });
}
BENCHMARK(BM_SoftwareBufferReuseCycle);

void BM_ImageReuseCycle(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    GroundsKeeper groundsKeeper;
    std::unique_ptr<ImageManager> manager = ImageManager::Create(*device, groundsKeeper);
    ImageFormat const format = Image256();
    RunReuseCycle(state, *device, groundsKeeper, [&] { return manager->CreateImage(format); });
}
BENCHMARK(BM_ImageReuseCycle);

// A garbage pass that finds nothing to release among 10,000 live entries of four tables.
void BM_RecycleGarbageLiveEntries(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    GroundsKeeper groundsKeeper;
    std::unique_ptr<ImageManager> images = ImageManager::Create(*device, groundsKeeper);
    {
        BufferManager buffers(*device, groundsKeeper);
        ImageFormat format = Image256();
        format.width = 4;
        format.height = 4;
        std::vector<VertexHandle> vertices;
        std::vector<SoftHandle> software;
        std::vector<ImageHandle> sampled;
        std::vector<StorageImageHandle> storage;
        for (int i = 0; i < 2500; ++i) {
            vertices.push_back(buffers.CreateVertexBuffer(64));
            software.push_back(buffers.CreateSoftwareBuffer(256));
            sampled.push_back(images->CreateImage(format));
            storage.push_back(images->CreateStorageImage(format));
        }
        for (auto _ : state)
            groundsKeeper.RecycleGarbage();
        state.counters["liveEntries"] = static_cast<double>(vertices.size() + software.size() + sampled.size() +
                                                           storage.size());
    }
}
BENCHMARK(BM_RecycleGarbageLiveEntries);

}  // namespace
}  // namespace kesh
