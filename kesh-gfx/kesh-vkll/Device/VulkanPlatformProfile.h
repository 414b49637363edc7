#pragma once

#include "kesh-core/SmallVector.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <vector>

namespace kesh {

struct VulkanInstanceRequirements;
struct VulkanDeviceRequirements;

// The one place where the platforms differ in how the instance is made, held as data so
// that the macOS rules can be checked on any machine.

enum class LayerSettingType : uint8_t { Bool32, Int32, Uint32 };

// One option handed to a layer or driver through VK_EXT_layer_settings, with one value.
struct LayerSetting {
    char const* layerName;
    char const* settingName;
    LayerSettingType type;
    uint32_t value;  // an Int32 value is stored as its bits
};

// Room for every entry, so the list never reaches the heap.
using LayerSettingList = SmallVector<LayerSetting, 8>;

inline constexpr char const* kValidationLayerName = "VK_LAYER_KHRONOS_validation";

// The portability driver's options: "validate_sync" for the validation layer first when
// that layer is enabled, then the driver's four options. Its limit of command buffers per
// queue is the number of hardware threads plus 4, but at least 240.
LayerSettingList BuildLayerSettings(bool validationLayerEnabled, uint32_t hardwareThreads);

struct VulkanPlatformProfile {
    // The profile of the machine the program was built for.
    static VulkanPlatformProfile const& GetCurrent();
    static VulkanPlatformProfile const& GetLinux();
    static VulkanPlatformProfile const& GetMacOS();

    // Requires and desires the profile's instance extensions; with `validatesSynchronization`
    // it also desires "VK_EXT_validation_features" when the validation layer is among the
    // required or desired layers. A desired name already listed either way is not added.
    void ApplyTo(VulkanInstanceRequirements& requirements) const;
    // What the renderer adds to every device request, in this order: "VK_EXT_memory_budget"
    // and `pipelineStatisticsQuery` desired; the Vulkan 1.2 `descriptorIndexing` and
    // `runtimeDescriptorArray` required or desired by the profile, `hostQueryReset` required;
    // then the profile's required device extensions, with `triangleFans` of the portability
    // subset required where the profile asks for it.
    void ApplyTo(VulkanDeviceRequirements& requirements) const;
    // What an engine that presents to windows adds: the surface extensions to the instance
    // and the swapchain extension to the device, all required.
    void RequirePresentation(VulkanInstanceRequirements& requirements) const;
    void RequirePresentation(VulkanDeviceRequirements& requirements) const;

    char const* name;
    std::vector<char const*> requiredInstanceExtensions;
    std::vector<char const*> desiredInstanceExtensions;
    // What a window surface needs; the engine requires them when it presents.
    std::vector<char const*> surfaceExtensions;
    // What presenting to a window surface needs of the device.
    std::vector<char const*> presentDeviceExtensions;
    // The driver's options go through VK_EXT_layer_settings.
    bool passesLayerSettings;
    // The instance create info chains the two Metal object exports (command queue, device).
    bool exportsMetalObjects;
    // The validation layer gets synchronisation validation through VkValidationFeaturesEXT.
    bool validatesSynchronization;
    // Device extensions every device must offer, in the order they are required.
    std::vector<char const*> requiredDeviceExtensions;
    // The portability subset's `triangleFans` is required.
    bool requiresTriangleFans;
    // Bindless descriptors are required; otherwise only desired (software drivers lack them).
    bool requiresDescriptorIndexing;
};

// How the instance is created, decided from the profile and the stripped requirements.
struct InstanceCreationPlan {
    // eEnumeratePortabilityKHR exactly when "VK_KHR_portability_enumeration" is enabled.
    vk::InstanceCreateFlags flags;
    // Empty unless the profile passes layer settings.
    LayerSettingList layerSettings;
    // The validation layer and "VK_EXT_validation_features" are both enabled.
    bool validateSynchronization = false;
    bool exportMetalObjects = false;
};

InstanceCreationPlan PlanInstanceCreation(VulkanPlatformProfile const& profile,
                                          VulkanInstanceRequirements const& strippedRequirements,
                                          uint32_t hardwareThreads);

}  // namespace kesh
