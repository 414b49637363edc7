#pragma once

#include "kesh-core/ProductInfo.h"
#include "kesh-core/Version.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace kesh::bench {

// One instance and opened device for the whole run of a benchmark program, closed when the
// program ends; null when no device opens (run with VK_DRIVER_FILES pointing at lavapipe's
// driver file).
inline VulkanLogicalDevice* GetBenchDevice() {
    struct Shared {
        Shared() {
            instance = VulkanInstance::Create(ProductInfo("keshbench", "Viewer", Version{1, 0, 0, ReleaseType::RELEASE}), {});
            if (instance == nullptr || instance->physicalDevices.empty())
                return;
            // As the engine opens it: transfers record synchronization2 barriers.
            VulkanDeviceRequirements requirements;
            requirements.RequireExtension("VK_KHR_synchronization2");
            requirements.RequireFeatures(vk::PhysicalDeviceSynchronization2Features(true));
            deviceID = instance->OpenDevice(requirements, nullptr);
            device = instance->devices.Find(deviceID);
        }
        ~Shared() {
            if (device != nullptr)
                instance->CloseDevice(deviceID);
        }

        std::unique_ptr<VulkanInstance> instance;
        LogicalDeviceID deviceID;
        VulkanLogicalDevice* device = nullptr;
    };
    static Shared shared;
    return shared.device;
}

// The shared device, or null after marking the benchmark as skipped.
inline VulkanLogicalDevice* GetBenchDeviceOrSkip(benchmark::State& state) {
    VulkanLogicalDevice* device = GetBenchDevice();
    if (device == nullptr)
        state.SkipWithError("no Vulkan device: set VK_DRIVER_FILES to lavapipe's driver file");
    return device;
}

}  // namespace kesh::bench
