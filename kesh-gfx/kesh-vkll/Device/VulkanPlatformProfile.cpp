/*
 * Holds the instance and device needs of Linux and macOS as two constant profiles and turns them
 * into requirements and a creation plan. ApplyTo and RequirePresentation add a profile's
 * extensions and features to the caller's requirement lists. PlanInstanceCreation then reads the
 * instance lists to decide the create flags, layer settings and validation options. Because
 * ApplyTo looks for the validation layer among the instance layers, those have to be listed before
 * it is called.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"

#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"

#include <algorithm>

namespace kesh {

namespace {

constexpr char const* kPortabilityEnumeration = "VK_KHR_portability_enumeration";
constexpr char const* kLayerSettings = "VK_EXT_layer_settings";
constexpr char const* kValidationFeatures = "VK_EXT_validation_features";
constexpr char const* kDriverLayer = "MoltenVK";
constexpr char const* kPortabilitySubset = "VK_KHR_portability_subset";
constexpr char const* kMetalObjects = "VK_EXT_metal_objects";
constexpr char const* kSwapchain = "VK_KHR_swapchain";

// Tells only that a name is listed, as required or as desired. That equals being enabled only once
// names the system lacks have been removed from the lists.
bool IsEnabled(std::vector<String> const& required, std::vector<String> const& desired, char const* name) {
    return RequirementNames::Contains(required, name) || RequirementNames::Contains(desired, name);
}

}  // namespace

// At most five entries are added, within the eight the list has room for. The entries hold bare
// pointers to string constants, which live as long as the program.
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

// The choice is made at compile time, and every platform other than Apple's gets the Linux
// profile.
VulkanPlatformProfile const& VulkanPlatformProfile::GetCurrent() {
#if defined(__APPLE__)
    return GetMacOS();
#else
    return GetLinux();
#endif
}

// The profile is built on the first call, which C++ makes thread-safe, and the same object is
// returned from then on, so references to it stay valid.
VulkanPlatformProfile const& VulkanPlatformProfile::GetLinux() {
    // The loader enumerates every driver without being asked; the extension is kept in case
    // a portability driver is installed as well.
    static VulkanPlatformProfile const profile{
        .name = "Linux",
        .requiredInstanceExtensions = {},
        .desiredInstanceExtensions = {kPortabilityEnumeration},
        .surfaceExtensions = {"VK_KHR_surface", "VK_KHR_xlib_surface"},
        .presentDeviceExtensions = {kSwapchain},
        .passesLayerSettings = false,
        .exportsMetalObjects = false,
        .validatesSynchronization = true,
        .requiredDeviceExtensions = {},
        .requiresTriangleFans = false,
        .requiresDescriptorIndexing = false,
    };
    return profile;
}

VulkanPlatformProfile const& VulkanPlatformProfile::GetMacOS() {
    // Designated initialisers must follow the order in which the members are declared, so a new
    // member has to be added at the same place in both profiles.
    static VulkanPlatformProfile const profile{
        .name = "macOS",
        .requiredInstanceExtensions = {kPortabilityEnumeration, kLayerSettings},
        .desiredInstanceExtensions = {},
        .surfaceExtensions = {"VK_KHR_surface", "VK_EXT_metal_surface"},
        .presentDeviceExtensions = {kSwapchain},
        .passesLayerSettings = true,
        .exportsMetalObjects = true,
        .validatesSynchronization = false,
        .requiredDeviceExtensions = {kPortabilitySubset, kMetalObjects},
        .requiresTriangleFans = true,
        .requiresDescriptorIndexing = true,
    };
    return profile;
}

void VulkanPlatformProfile::ApplyTo(VulkanInstanceRequirements& requirements) const {
    for (char const* extension : requiredInstanceExtensions)
        requirements.RequireExtension(extension);
    // A copy, because the validation extension depends on the caller's layers while the profile is
    // constant and shared.
    std::vector<char const*> desired = desiredInstanceExtensions;
    if (validatesSynchronization && IsEnabled(requirements.requiredLayers, requirements.desiredLayers, kValidationLayerName))
        desired.push_back(kValidationFeatures);
    for (char const* extension : desired) {
        // Required names were added above, so a name wanted both ways stays only in the required
        // list.
        if (!RequirementNames::Contains(requirements.requiredExtensions, extension))
            RequirementNames::AddUnique(requirements.desiredExtensions, extension);
    }
}

void VulkanPlatformProfile::ApplyTo(VulkanDeviceRequirements& requirements) const {
    requirements.DesireExtension(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
    // Core features belong to no extension, so they are set in the desired chain directly
    // rather than tied to one.
    requirements.desiredFeatures.GetStruct<vk::PhysicalDeviceFeatures2>()->features.pipelineStatisticsQuery = VK_TRUE;

    // Both features sit in the Vulkan 1.2 structure, as does `hostQueryReset`. When the profile
    // requires them they are set in that required structure and `bindless` goes unused.
    vk::PhysicalDeviceVulkan12Features bindless;
    bindless.descriptorIndexing = VK_TRUE;
    bindless.runtimeDescriptorArray = VK_TRUE;
    vk::PhysicalDeviceVulkan12Features hostQueryReset;
    hostQueryReset.hostQueryReset = VK_TRUE;
    if (requiresDescriptorIndexing) {
        hostQueryReset.descriptorIndexing = VK_TRUE;
        hostQueryReset.runtimeDescriptorArray = VK_TRUE;
    } else if (auto* desired = requirements.desiredFeatures.GetStruct<vk::PhysicalDeviceVulkan12Features>()) {
        FeatureBits::Or(desired, &bindless, sizeof(bindless));
    } else {
        // A new structure is added only when the chain has none of this type, since a Vulkan pNext
        // chain may hold each structure type just once.
        requirements.desiredFeatures.AddStruct(bindless);
    }
    requirements.RequireFeatures(hostQueryReset);

    for (char const* extension : requiredDeviceExtensions) {
        requirements.RequireExtension(extension);
#if defined(VK_ENABLE_BETA_EXTENSIONS)
        // Converting one side to a string_view makes this compare the text; two plain pointers
        // would compare addresses.
        if (extension == std::string_view(kPortabilitySubset) && requiresTriangleFans) {
            vk::PhysicalDevicePortabilitySubsetFeaturesKHR fans;
            fans.triangleFans = VK_TRUE;
            requirements.RequireFeatures(fans);
        }
#else
        // The portability subset's structure is a beta one, which this build's headers leave
        // out; a device lacking the extension is refused all the same.
        (void)requiresTriangleFans;
#endif
    }
}

void VulkanPlatformProfile::RequirePresentation(VulkanInstanceRequirements& requirements) const {
    for (char const* extension : surfaceExtensions)
        requirements.RequireExtension(extension);
}

// VK_KHR_swapchain depends on VK_KHR_surface, so a device request made with this needs an instance
// made with the other overload.
void VulkanPlatformProfile::RequirePresentation(VulkanDeviceRequirements& requirements) const {
    for (char const* extension : presentDeviceExtensions)
        requirements.RequireExtension(extension);
}

// Example: with the validation layer and VK_EXT_validation_features listed, the Linux profile sets
// `validateSynchronization` and leaves the layer settings empty. The macOS profile leaves that
// flag false and asks for the same checks through the "validate_sync" layer setting.
InstanceCreationPlan PlanInstanceCreation(VulkanPlatformProfile const& profile,
                                          VulkanInstanceRequirements const& strippedRequirements,
                                          uint32_t hardwareThreads) {
    VulkanInstanceRequirements const& r = strippedRequirements;
    bool const validation = IsEnabled(r.requiredLayers, r.desiredLayers, kValidationLayerName);
    InstanceCreationPlan plan;
    // Vulkan allows this flag only with the extension enabled. Both lists are searched because
    // macOS requires the extension while Linux only desires it.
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
