#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

// Every allocation of this program is counted, so a benchmark can report how many one
// operation makes.
namespace {
std::atomic<uint64_t> allocationCount{0};
std::atomic<uint64_t> allocatedBytes{0};
}  // namespace

// Kept out of line: gcc would otherwise see free() meet a pointer from operator new.
[[gnu::noinline]] void* operator new(size_t size) {
    allocationCount.fetch_add(1, std::memory_order_relaxed);
    allocatedBytes.fetch_add(size, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* memory) noexcept {
    std::free(memory);
}

[[gnu::noinline]] void operator delete(void* memory, size_t) noexcept {
    std::free(memory);
}

namespace kesh {
namespace {

// Counts the allocations and bytes of the loop, per iteration.
class AllocationCounter {
public:
    explicit AllocationCounter(benchmark::State& benchmarkState)
        : state(benchmarkState), count(allocationCount.load()), bytes(allocatedBytes.load()) {}
    ~AllocationCounter() {
        auto const iterations = static_cast<double>(state.iterations());
        state.counters["allocations"] = static_cast<double>(allocationCount.load() - count) / iterations;
        state.counters["allocatedBytes"] = static_cast<double>(allocatedBytes.load() - bytes) / iterations;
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
