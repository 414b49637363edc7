#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"

#include "HeapAllocations.h"

#include <benchmark/benchmark.h>

namespace kesh {
namespace {

// Counts the allocations and bytes of the loop, per iteration.
class AllocationCounter {
public:
    explicit AllocationCounter(benchmark::State& benchmarkState)
        : state(benchmarkState), count(bench::GetHeapAllocationCount()), bytes(bench::GetHeapAllocatedBytes()) {}
    ~AllocationCounter() {
        auto const iterations = static_cast<double>(state.iterations());
        state.counters["allocations"] = static_cast<double>(bench::GetHeapAllocationCount() - count) / iterations;
        state.counters["allocatedBytes"] = static_cast<double>(bench::GetHeapAllocatedBytes() - bytes) / iterations;
    }

private:
    benchmark::State& state;
    uint64_t count;
    uint64_t bytes;
};

// Three feature structures beside the two roots; no names, so only the chains allocate.
void BM_CopyDeviceRequirementsWithThreeFeatureStructures(benchmark::State& state) {
    VulkanDeviceRequirements requirements;
    requirements.RequireFeatures(vk::PhysicalDeviceVulkan11Features().setStorageBuffer16BitAccess(true));
    requirements.RequireFeatures(vk::PhysicalDeviceVulkan12Features().setTimelineSemaphore(true));
    requirements.RequireFeatures(vk::PhysicalDeviceVulkan13Features().setSynchronization2(true));
    AllocationCounter counter(state);
    for (auto _ : state) {
        VulkanDeviceRequirements copy = requirements;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyDeviceRequirementsWithThreeFeatureStructures);

// What the engine builds: a required extension, two desired ones, each tied to a desired
// feature structure, and a required one.
void BM_CopyEngineDeviceRequirements(benchmark::State& state) {
    VulkanDeviceRequirements requirements;
    requirements.requiredQueueCapabilities = vk::QueueFlagBits::eGraphics | vk::QueueFlagBits::eTransfer;
    requirements.RequireExtension("VK_KHR_swapchain");
    requirements.RequireFeatures(vk::PhysicalDeviceVulkan12Features().setTimelineSemaphore(true));
    requirements.DesireExtension("VK_KHR_synchronization2");
    requirements.DesireFeatures(vk::PhysicalDeviceSynchronization2Features(true), "VK_KHR_synchronization2");
    requirements.DesireExtension("VK_EXT_robustness2");
    requirements.DesireFeatures(vk::PhysicalDeviceRobustness2FeaturesEXT().setNullDescriptor(true),
                                "VK_EXT_robustness2");
    AllocationCounter counter(state);
    for (auto _ : state) {
        VulkanDeviceRequirements copy = requirements;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyEngineDeviceRequirements);

// The chain handed to device creation: a copy of the required chain with the desired
// structures merged in or held apart.
void BM_BuildEnabledFeaturesChain(benchmark::State& state) {
    VulkanDeviceRequirements requirements;
    requirements.RequireFeatures(vk::PhysicalDeviceVulkan12Features().setTimelineSemaphore(true));
    requirements.DesireFeatures(vk::PhysicalDeviceVulkan12Features().setDrawIndirectCount(true), "VK_KHR_a");
    requirements.DesireFeatures(vk::PhysicalDeviceSynchronization2Features(true), "VK_KHR_synchronization2");
    AllocationCounter counter(state);
    for (auto _ : state)
        benchmark::DoNotOptimize(requirements.BuildEnabledFeaturesChain().Link());
}
BENCHMARK(BM_BuildEnabledFeaturesChain);

}  // namespace
}  // namespace kesh
