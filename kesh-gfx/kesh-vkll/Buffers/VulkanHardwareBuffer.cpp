/*
 * Creates device-local buffers through the device's allocator. Create rejects bad requests first,
 * then allocates, and last fills in the memory record and the device address, so a caller gets
 * either a complete buffer or null. The destructor hands buffer and allocation back to the same
 * allocator, so the device must outlive the buffer.
 */
#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Buffers/VkBufferFactory.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

namespace kesh {

std::unique_ptr<VulkanHardwareBuffer> VulkanHardwareBuffer::Create(VulkanLogicalDevice const& device,
                                                                   vk::BufferUsageFlags usage, uint64_t size) {
    Logger& logger = Logger::Instance();
    if (VkBufferFactory::ExceedsAllocationLimit(device, "VulkanHardwareBuffer", size))
        return nullptr;
    bool const addressed = static_cast<bool>(usage & vk::BufferUsageFlagBits::eShaderDeviceAddress);
    if (addressed && !VkBufferFactory::IsDeviceAddressEnabled(device)) {
        logger.Print(LogLevel::Error, "Cannot create shader addressable VulkanHardwareBuffer when feature is not supported.");
        return nullptr;
    }

    // From here on a failing return also runs the destructor, with whatever handles have been set
    // by then.
    std::unique_ptr<VulkanHardwareBuffer> created(new VulkanHardwareBuffer(device, usage, size));
    std::optional<vk::BufferCreateInfo> const info = VkBufferFactory::BuildBufferCreateInfo(
        device, usage | vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst, size, nullptr);
    if (!info)
        return nullptr;

    VulkanAllocationRequest request;
    // Preferred, not required: the allocation may land in other memory when device-local memory is
    // not to be had.
    request.preferredFlags = vk::MemoryPropertyFlagBits::eDeviceLocal;
    VulkanMemoryAllocator& allocator = *device.allocator;
    vk::Result const result = allocator.CreateBuffer(*info, request, created->buffer, created->allocation);
    if (result != vk::Result::eSuccess) {
        logger.Print(LogLevel::Error, "Failed creating new hardware buffer, error: ", vk::to_string(result));
        return nullptr;
    }
    created->memory = allocator.DescribeMemory(created->allocation);
    // Comes after the allocation because an address can be queried only once memory is bound.
    if (addressed)
        created->deviceAddress = VkBufferFactory::QueryDeviceAddress(device, created->buffer);
    return created;
}

VulkanHardwareBuffer::~VulkanHardwareBuffer() {
    device.allocator->DestroyBuffer(buffer, allocation);
}

}  // namespace kesh
