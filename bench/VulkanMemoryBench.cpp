// The device-memory allocator alone, and hardware buffers made and destroyed, on lavapipe:
// run with VK_DRIVER_FILES pointing at lavapipe's driver file.
#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include "BenchVulkanDevice.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace kesh {
namespace {

// Allocate and free one range; the type's block stays as its spare, so no device memory
// is allocated in the loop.
void BM_AllocatorAllocateFree(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    VulkanMemoryAllocator& allocator = *device->allocator;
    vk::MemoryRequirements const requirements(static_cast<uint64_t>(state.range(0)), 256, ~0u);
    VulkanAllocationRequest request;
    request.preferredFlags = vk::MemoryPropertyFlagBits::eDeviceLocal;
    VulkanMemoryAllocation allocation;
    for (auto _ : state) {
        if (allocator.Allocate(requirements, request, MemoryResourceKind::Linear, false, allocation) !=
            vk::Result::eSuccess) {
            state.SkipWithError("allocation failed");
            return;
        }
        benchmark::DoNotOptimize(allocation.offset);
        allocator.Free(allocation);
    }
}
BENCHMARK(BM_AllocatorAllocateFree)->RangeMultiplier(4)->Range(256, 4 << 20);

// The same among 500 live ranges with 500 holes too small for the request: first fit walks
// past every hole.
void BM_AllocatorAllocateFreePastHoles(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    VulkanMemoryAllocator& allocator = *device->allocator;
    std::vector<VulkanMemoryAllocation> live(1000);
    for (VulkanMemoryAllocation& range : live)
        allocator.Allocate({4096, 256, ~0u}, {}, MemoryResourceKind::Linear, false, range);
    for (size_t i = 0; i < live.size(); i += 2)
        allocator.Free(live[i]);
    VulkanMemoryAllocation allocation;
    for (auto _ : state) {
        allocator.Allocate({16384, 256, ~0u}, {}, MemoryResourceKind::Linear, false, allocation);
        benchmark::DoNotOptimize(allocation.offset);
        allocator.Free(allocation);
    }
    for (VulkanMemoryAllocation& range : live)
        allocator.Free(range);
}
BENCHMARK(BM_AllocatorAllocateFreePastHoles);

// A hardware buffer made and destroyed: the driver's buffer, its requirements, the
// allocation and the binding.
void BM_HardwareBufferCreateDestroy(benchmark::State& state) {
    VulkanLogicalDevice* device = bench::GetBenchDeviceOrSkip(state);
    if (device == nullptr)
        return;
    uint64_t const size = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        std::unique_ptr<VulkanHardwareBuffer> buffer =
            VulkanHardwareBuffer::Create(*device, vk::BufferUsageFlagBits::eVertexBuffer, size);
        if (buffer == nullptr) {
            state.SkipWithError("buffer creation failed");
            return;
        }
        benchmark::DoNotOptimize(buffer->GetBuffer());
    }
}
BENCHMARK(BM_HardwareBufferCreateDestroy)->RangeMultiplier(16)->Range(256, 4 << 20);

}  // namespace
}  // namespace kesh
