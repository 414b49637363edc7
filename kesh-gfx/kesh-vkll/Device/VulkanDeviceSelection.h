#pragma once

#include "kesh-core/String.h"

#include <vulkan/vulkan.hpp>

#include <array>
#include <cstdint>
#include <set>
#include <string>

namespace kesh {

struct VulkanDeviceRequirements;
struct VulkanPhysicalDevice;

// An explicit choice of physical device, by name or by its driver and device identifiers.
struct DeviceChoice {
    enum class Kind : uint32_t { ByName = 0, ByIdentifiers = 1 };

    Kind kind = Kind::ByName;
    // For ByName: equal to the device name byte for byte.
    String name;
    std::array<uint8_t, VK_UUID_SIZE> driverUUID{};
    std::array<uint8_t, VK_UUID_SIZE> deviceUUID{};
};

// The rules that decide which physical devices may be opened and in which order they are
// tried. They read only the device's snapshot, never the driver.
namespace VulkanDeviceSelection {

struct MissingFunctionality {
    // Sorted by bytes, each name once.
    std::set<std::string> layers;
    std::set<std::string> extensions;

    bool IsEmpty() const { return layers.empty() && extensions.empty(); }
};

// The families that have at least one queue offer every flag of `required` between them.
bool SupportsQueueCapabilities(VulkanPhysicalDevice const& device, vk::QueueFlags required);
// By name: the names are equal byte for byte. By identifiers: both UUIDs are equal.
bool MatchesChoice(VulkanPhysicalDevice const& device, DeviceChoice const& choice);
// The required layers and extensions the device doesn't offer; desired ones don't count.
MissingFunctionality FindMissingFunctionality(VulkanPhysicalDevice const& device,
                                              VulkanDeviceRequirements const& requirements);
// True when `a` is to be tried before `b`: a discrete GPU first, then a name with "rtx",
// "gtx" or "quadro" in any ASCII case, then more device-local memory. Devices these rules
// can't tell apart are not ranked either way.
bool RanksBefore(VulkanPhysicalDevice const& a, VulkanPhysicalDevice const& b);
// The summed size of the heaps that carry the device-local flag.
uint64_t GetDeviceLocalMemorySize(VulkanPhysicalDevice const& device);

}  // namespace VulkanDeviceSelection

}  // namespace kesh
