// The reheat cycle of the hardware and staging buffer pools on lavapipe: after the first
// round every buffer comes from a cold list, so the device allocator is not touched. Run
// with VK_DRIVER_FILES pointing at lavapipe's driver file.
#include "kesh-core/ProductInfo.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/HardwareBufferPool.h"
#include "kesh-gfx/kesh-vkengine/StagingBufferPool.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace kesh {
namespace {

VulkanLogicalDevice* GetBenchDevice() {
    static ProductInfo const product("keshbench", "Viewer", Version{1, 0, 0, ReleaseType::RELEASE});
    static std::unique_ptr<VulkanInstance> const instance = VulkanInstance::Create(product, {});
    static VulkanLogicalDevice* const device = [] {
        if (instance == nullptr)
            return static_cast<VulkanLogicalDevice*>(nullptr);
        return instance->devices.Find(instance->OpenDevice({}, nullptr));
    }();
    return device;
}

void BM_HardwarePoolReheatCycle(benchmark::State& state) {
    VulkanLogicalDevice* device = GetBenchDevice();
    if (device == nullptr) {
        state.SkipWithError("no Vulkan device: set VK_DRIVER_FILES to lavapipe's driver file");
        return;
    }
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
    VulkanLogicalDevice* device = GetBenchDevice();
    if (device == nullptr) {
        state.SkipWithError("no Vulkan device: set VK_DRIVER_FILES to lavapipe's driver file");
        return;
    }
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

}  // namespace
}  // namespace kesh
