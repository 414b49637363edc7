// Create and its first two steps: the engine's own requirements, the Vulkan instance and the
// device. They stand apart from the rest of the engine so that its file need not compile the
// requirements' structure chains.
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Logging/ScopedLog.h"
#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceSelection.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanStartFailure.h"

#include <vulkan/vulkan.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesh {
namespace {

// Why no device opened: none at all, or those there are, by name, lack what is required.
VulkanStartFailure DescribeDeviceFailure(std::vector<VulkanPhysicalDevice> const& devices) {
    // An empty list is a cause of its own, so the caller can tell a machine without any Vulkan
    // device from one whose devices fall short.
    if (devices.empty())
        return {VulkanStartFailure::Cause::NoDevice, String()};
    String names;
    for (VulkanPhysicalDevice const& device : devices) {
        std::string_view const name = RequirementNames::View(device.properties.properties.deviceName);
        // The separator depends on whether names is still empty: devices A and B give 'A' after
        // the first pass and 'A', 'B' after the second. The std::string copy supplies the
        // terminating null that a string_view does not promise.
        names = names + (names.IsEmpty() ? "'" : ", '") + String(std::string(name).c_str()) + "'";
    }
    return {VulkanStartFailure::Cause::NoSuitableDevice, names};
}

}  // namespace

// Runs the steps in a fixed order, since OpenDevice needs the instance that CreateInstance stores.
// Both requirement sets are by-value copies, so extending them leaves the caller's own untouched.
// On a null return the partly built engine is destroyed with everything it had already made.
std::unique_ptr<GraphicsEngine> GraphicsEngine::Create(ProductInfo const& product,
                                                       VulkanInstanceRequirements instanceRequirements,
                                                       VulkanDeviceRequirements deviceRequirements,
                                                       DeviceChoice const* choice, VulkanStartFailure* failure) {
    // Made ahead of the log scope so that a failed engine is destroyed after the scope has
    // closed and its two lines stand at the outer level.
    auto engine = std::make_unique<GraphicsEngine>();
    ScopedLog scope(Logger::Instance(), LogLevel::Info, "Creating GraphicsEngine.");
    ExtendRequirements(instanceRequirements, deviceRequirements);
    if (!engine->CreateInstance(product, instanceRequirements, failure)) {
        scope.Close(LogLevel::Error, "Failed creating GraphicsEngine, VulkanInstance is required to open a GPU device.");
        return nullptr;
    }
    if (!engine->OpenDevice(deviceRequirements, choice)) {
        scope.Close(LogLevel::Error, "Failed creating GraphicsEngine, no suitable GPU device could be found.");
        // Reads the device list while the engine still owns the instance; the names are copied
        // into the result, which therefore outlives both.
        if (failure != nullptr)
            *failure = DescribeDeviceFailure(engine->instanceInUse->physicalDevices);
        return nullptr;
    }
    // LoadResources runs only once InitializeManagers has succeeded.
    if (!engine->InitializeManagers(product) || !engine->LoadResources())
        return nullptr;
    scope.Close(LogLevel::Info, "GraphicsEngine creation succeeded.");
    return engine;
}

// Adds the engine's needs to those of the caller. What is required rules out a device that lacks
// it, while what is desired does not.
void GraphicsEngine::ExtendRequirements(VulkanInstanceRequirements&, VulkanDeviceRequirements& deviceRequirements) {
    deviceRequirements.RequireExtension("VK_KHR_synchronization2");
    // Enabling the extension alone does not turn the feature on, so both are requested.
    vk::PhysicalDeviceSynchronization2Features synchronization2;
    synchronization2.synchronization2 = VK_TRUE;
    deviceRequirements.RequireFeatures(synchronization2);
    // The bits are set in place through this pointer, so requiredFeatures must already hold a
    // PhysicalDeviceFeatures2.
    vk::PhysicalDeviceFeatures2* core = deviceRequirements.requiredFeatures.GetStruct<vk::PhysicalDeviceFeatures2>();
    core->features.fillModeNonSolid = VK_TRUE;
    core->features.textureCompressionBC = VK_TRUE;
    // Or-ing keeps the caller's bits: a request for compute becomes compute, graphics and
    // transfer.
    deviceRequirements.requiredQueueCapabilities |= vk::QueueFlagBits::eGraphics | vk::QueueFlagBits::eTransfer;

    // One constant names the extension both as a wish and as the condition of its feature struct,
    // so the two can't drift apart. The extension itself depends on VK_EXT_memory_priority.
    constexpr char kPageableMemory[] = "VK_EXT_pageable_device_local_memory";
    deviceRequirements.DesireExtension("VK_EXT_memory_budget");
    deviceRequirements.DesireExtension("VK_EXT_memory_priority");
    deviceRequirements.DesireExtension(kPageableMemory);
    vk::PhysicalDevicePageableDeviceLocalMemoryFeaturesEXT pageable;
    pageable.pageableDeviceLocalMemory = VK_TRUE;
    deviceRequirements.DesireFeatures(pageable, kPageableMemory);
}

bool GraphicsEngine::CreateInstance(ProductInfo const& product, VulkanInstanceRequirements const& requirements,
                                    VulkanStartFailure* failure) {
    instance = VulkanInstance::Create(product, requirements, failure);
    // A non-owning alias of instance, null when creation failed, which OpenDevice checks for.
    instanceInUse = instance.get();
    return instance != nullptr;
}

// A choice is a preference only: when it yields no valid ID, a second attempt runs without it and
// overwrites deviceID.
bool GraphicsEngine::OpenDevice(VulkanDeviceRequirements requirements, DeviceChoice const* choice) {
    if (instanceInUse == nullptr)
        return false;
    if (choice != nullptr) {
        // Passed without a move, because the second attempt may still need the requirements.
        deviceID = instanceInUse->OpenDevice(requirements, choice);
        if (deviceID.IsValid())
            return true;
    }
    deviceID = instanceInUse->OpenDevice(std::move(requirements), nullptr);
    return deviceID.IsValid();
}

}  // namespace kesh
