#pragma once

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <optional>

namespace kesh {

class VulkanLogicalDevice;

// Builds buffer create-infos within the device's limit on one allocation.
class VkBufferFactory {
public:
    // Exclusive, no flags, the usage and size as given and `next` as pNext. No value, after
    // the error "Cannot allocate VulkanHardwareBuffer at size <size>. Maximum supported size
    // is <limit>.", when the size exceeds maxMemoryAllocationSize (equal is accepted).
    static std::optional<vk::BufferCreateInfo> BuildBufferCreateInfo(VulkanLogicalDevice const& device,
                                                                     vk::BufferUsageFlags usage, uint64_t size,
                                                                     void* next);

    // The device's maxMemoryAllocationSize.
    static uint64_t GetMaxAllocationSize(VulkanLogicalDevice const& device);
    // Whether the Vulkan 1.2 `bufferDeviceAddress` is enabled on the device.
    static bool IsDeviceAddressEnabled(VulkanLogicalDevice const& device);
    // The buffer's device address (vkGetBufferDeviceAddress).
    static vk::DeviceAddress QueryDeviceAddress(VulkanLogicalDevice const& device, vk::Buffer buffer);
    // Logs "Cannot allocate <kind> at size <size>. Maximum supported size is <limit>." and
    // returns true when `size` exceeds the device's limit.
    static bool ExceedsAllocationLimit(VulkanLogicalDevice const& device, char const* kind, uint64_t size);
};

}  // namespace kesh
