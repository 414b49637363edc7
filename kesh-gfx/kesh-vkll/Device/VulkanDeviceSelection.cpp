/*
 * Decides from a device's snapshot whether it qualifies and how it ranks against another. Queue
 * capabilities, an explicit choice and missing functionality are separate tests that the caller
 * combines, while RanksBefore is the comparison for sorting the devices that pass. Nothing is
 * stored between calls, so the results depend on the arguments alone.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceSelection.h"

#include "kesh-gfx/kesh-vkll/Device/RequirementNames.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

#include <algorithm>
#include <cstring>

namespace kesh::VulkanDeviceSelection {

namespace {

// Bytes outside ASCII are kept as they are, so only ASCII letters fold.
bool HasKeywordName(VulkanPhysicalDevice const& device) {
    std::string name(RequirementNames::View(device.properties.properties.deviceName));
    // Folds a copy, as the snapshot is const. 'Q' becomes 'q', so "Quadro" matches the lower-case
    // keyword, which may stand anywhere in the name.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    constexpr char const* kKeywords[] = {"rtx", "gtx", "quadro"};
    return std::any_of(std::begin(kKeywords), std::end(kKeywords),
                       [&](char const* keyword) { return name.find(keyword) != std::string::npos; });
}

bool IsDiscrete(VulkanPhysicalDevice const& device) {
    return device.properties.properties.deviceType == vk::PhysicalDeviceType::eDiscreteGpu;
}

}  // namespace

bool SupportsQueueCapabilities(VulkanPhysicalDevice const& device, vk::QueueFlags required) {
    vk::QueueFlags offered;
    // The flags are gathered over all families, so a graphics-only family and a compute-only
    // family together satisfy graphics plus compute. A family without queues adds nothing, and an
    // empty `required` is met by every device.
    for (vk::QueueFamilyProperties const& family : device.queueFamilies) {
        if (family.queueCount != 0)
            offered |= family.queueFlags;
    }
    return (offered & required) == required;
}

bool MatchesChoice(VulkanPhysicalDevice const& device, DeviceChoice const& choice) {
    switch (choice.kind) {
    case DeviceChoice::Kind::ByName:
        return RequirementNames::View(device.properties.properties.deviceName) == choice.name.GetView();
    case DeviceChoice::Kind::ByIdentifiers:
        return std::memcmp(choice.driverUUID.data(), device.idProperties.driverUUID.data(), VK_UUID_SIZE) == 0 &&
               std::memcmp(choice.deviceUUID.data(), device.idProperties.deviceUUID.data(), VK_UUID_SIZE) == 0;
    }
    // Reached only when `kind` holds a value outside the enumeration; such a choice matches no
    // device.
    return false;
}

MissingFunctionality FindMissingFunctionality(VulkanPhysicalDevice const& device,
                                              VulkanDeviceRequirements const& requirements) {
    MissingFunctionality missing;
    for (String const& layer : requirements.requiredLayers) {
        bool const offered = std::any_of(device.layers.begin(), device.layers.end(), [&](vk::LayerProperties const& p) {
            return RequirementNames::View(p.layerName) == layer.GetView();
        });
        if (!offered)
            missing.layers.insert(layer.GetStdString());
    }
    for (String const& extension : requirements.requiredExtensions) {
        bool const offered =
            std::any_of(device.extensions.begin(), device.extensions.end(), [&](vk::ExtensionProperties const& p) {
                return RequirementNames::View(p.extensionName) == extension.GetView();
            });
        if (!offered)
            missing.extensions.insert(extension.GetStdString());
    }
    return missing;
}

uint64_t GetDeviceLocalMemorySize(VulkanPhysicalDevice const& device) {
    vk::PhysicalDeviceMemoryProperties const& memory = device.memoryProperties;
    uint64_t total = 0;
    // The second bound keeps the index inside the fixed heap array even if the reported count is
    // too large.
    for (uint32_t i = 0; i < memory.memoryHeapCount && i < VK_MAX_MEMORY_HEAPS; ++i) {
        if (memory.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal)
            total += memory.memoryHeaps[i].size;
    }
    return total;
}

bool RanksBefore(VulkanPhysicalDevice const& a, VulkanPhysicalDevice const& b) {
    // Each key counts only when the one before it ties: a discrete GPU with 4 GiB comes before an
    // integrated one with 16 GiB. Equal devices give false both ways, which std::sort needs from
    // its comparison; using >= for the memory would break that.
    if (IsDiscrete(a) != IsDiscrete(b))
        return IsDiscrete(a);
    if (HasKeywordName(a) != HasKeywordName(b))
        return HasKeywordName(a);
    return GetDeviceLocalMemorySize(a) > GetDeviceLocalMemorySize(b);
}

}  // namespace kesh::VulkanDeviceSelection
