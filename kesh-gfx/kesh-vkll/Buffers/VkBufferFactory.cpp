/*
 * Checks buffer sizes against the device's limit on one allocation and fills in create-infos, and
 * also answers whether buffer addresses are enabled and what a buffer's address is. It keeps no
 * state: each call reads what it needs from the device passed in.
 */
#include "kesh-gfx/kesh-vkll/Buffers/VkBufferFactory.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

namespace kesh {

std::optional<vk::BufferCreateInfo> VkBufferFactory::BuildBufferCreateInfo(VulkanLogicalDevice const& device,
                                                                            vk::BufferUsageFlags usage, uint64_t size,
                                                                            void* next) {
    // Only hardware buffers come here, so the text names them whoever asks.
    if (ExceedsAllocationLimit(device, "VulkanHardwareBuffer", size))
        return std::nullopt;
    vk::BufferCreateInfo info({}, size, usage, vk::SharingMode::eExclusive);
    // Only the pointer is stored, so the chain must stay alive until the buffer has been created
    // from this info.
    info.pNext = next;
    return info;
}

uint64_t VkBufferFactory::GetMaxAllocationSize(VulkanLogicalDevice const& device) {
    return device.physicalDevice->maintenance3Properties.maxMemoryAllocationSize;
}

bool VkBufferFactory::IsDeviceAddressEnabled(VulkanLogicalDevice const& device) {
    // A feature struct with a single bit set serves as the question; the other members stay false
    // and ask for nothing.
    vk::PhysicalDeviceVulkan12Features deviceAddress;
    deviceAddress.bufferDeviceAddress = VK_TRUE;
    return device.requirements.AreFeaturesEnabled(deviceAddress);
}

// Vulkan requires the buffer to have the shader device address usage and bound memory before this
// call.
vk::DeviceAddress VkBufferFactory::QueryDeviceAddress(VulkanLogicalDevice const& device, vk::Buffer buffer) {
    vk::BufferDeviceAddressInfo const info(buffer);
    return device.device.getBufferAddress(&info, device.GetDispatcher());
}

bool VkBufferFactory::ExceedsAllocationLimit(VulkanLogicalDevice const& device, char const* kind, uint64_t size) {
    uint64_t const maximum = GetMaxAllocationSize(device);
    if (size <= maximum)
        return false;
    Logger::Instance().Print(LogLevel::Error, "Cannot allocate ", kind, " at size ", size,
                             ". Maximum supported size is ", maximum, ".");
    return true;
}

}  // namespace kesh
