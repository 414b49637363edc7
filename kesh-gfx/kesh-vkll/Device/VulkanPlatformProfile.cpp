#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"

#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"

#include <algorithm>

namespace kesh {

namespace {

constexpr char const* kPortabilityEnumeration = "VK_KHR_portability_enumeration";
constexpr char const* kLayerSettings = "VK_EXT_layer_settings";
constexpr char const* kValidationFeatures = "VK_EXT_validation_features";
constexpr char const* kDriverLayer = "MoltenVK";

bool IsEnabled(std::vector<String> const& required, std::vector<String> const& desired, char const* name) {
    return RequirementNames::Contains(required, name) || RequirementNames::Contains(desired, name);
}

}  // namespace

LayerSettingList BuildLayerSettings(bool validationLayerEnabled, uint32_t hardwareThreads) {
    LayerSettingList settings;
    if (validationLayerEnabled)
        settings.PushBack({kValidationLayerName, "validate_sync", LayerSettingType::Bool32, 1});
    settings.PushBack({kDriverLayer, "MVK_CONFIG_PREFILL_METAL_COMMAND_BUFFERS", LayerSettingType::Int32, 1});
    settings.PushBack({kDriverLayer, "MVK_CONFIG_VK_SEMAPHORE_SUPPORT_STYLE", LayerSettingType::Int32, 3});
    // Unsigned on purpose: a thread count near the top of the range must not wrap below 240.
    settings.PushBack({kDriverLayer, "MVK_CONFIG_MAX_ACTIVE_METAL_COMMAND_BUFFERS_PER_QUEUE", LayerSettingType::Uint32,
                       std::max(hardwareThreads + 4u, 240u)});
    settings.PushBack({kDriverLayer, "MVK_CONFIG_SPECIALIZED_QUEUE_FAMILIES", LayerSettingType::Bool32, 1});
    return settings;
}

VulkanPlatformProfile const& VulkanPlatformProfile::GetCurrent() {
#if defined(__APPLE__)
    return GetMacOS();
#else
    return GetLinux();
#endif
}

VulkanPlatformProfile const& VulkanPlatformProfile::GetLinux() {
    // The loader enumerates every driver without being asked; the extension is kept in case
    // a portability driver is installed as well.
    static VulkanPlatformProfile const profile{
        .name = "Linux",
        .requiredInstanceExtensions = {},
        .desiredInstanceExtensions = {kPortabilityEnumeration},
        .surfaceExtensions = {"VK_KHR_surface", "VK_KHR_xlib_surface"},
        .passesLayerSettings = false,
        .exportsMetalObjects = false,
        .validatesSynchronization = true,
    };
    return profile;
}

VulkanPlatformProfile const& VulkanPlatformProfile::GetMacOS() {
    static VulkanPlatformProfile const profile{
        .name = "macOS",
        .requiredInstanceExtensions = {kPortabilityEnumeration, kLayerSettings},
        .desiredInstanceExtensions = {},
        .surfaceExtensions = {"VK_KHR_surface", "VK_EXT_metal_surface"},
        .passesLayerSettings = true,
        .exportsMetalObjects = true,
        .validatesSynchronization = false,
    };
    return profile;
}

void VulkanPlatformProfile::ApplyTo(VulkanInstanceRequirements& requirements) const {
    for (char const* extension : requiredInstanceExtensions)
        requirements.RequireExtension(extension);
    std::vector<char const*> desired = desiredInstanceExtensions;
    if (validatesSynchronization && IsEnabled(requirements.requiredLayers, requirements.desiredLayers, kValidationLayerName))
        desired.push_back(kValidationFeatures);
    for (char const* extension : desired) {
        if (!RequirementNames::Contains(requirements.requiredExtensions, extension))
            RequirementNames::AddUnique(requirements.desiredExtensions, extension);
    }
}

InstanceCreationPlan PlanInstanceCreation(VulkanPlatformProfile const& profile,
                                          VulkanInstanceRequirements const& strippedRequirements,
                                          uint32_t hardwareThreads) {
    VulkanInstanceRequirements const& r = strippedRequirements;
    bool const validation = IsEnabled(r.requiredLayers, r.desiredLayers, kValidationLayerName);
    InstanceCreationPlan plan;
    if (IsEnabled(r.requiredExtensions, r.desiredExtensions, kPortabilityEnumeration))
        plan.flags = vk::InstanceCreateFlagBits::eEnumeratePortabilityKHR;
    if (profile.passesLayerSettings)
        plan.layerSettings = BuildLayerSettings(validation, hardwareThreads);
    plan.validateSynchronization = profile.validatesSynchronization && validation &&
                                   IsEnabled(r.requiredExtensions, r.desiredExtensions, kValidationFeatures);
    plan.exportMetalObjects = profile.exportsMetalObjects;
    return plan;
}

}  // namespace kesh
