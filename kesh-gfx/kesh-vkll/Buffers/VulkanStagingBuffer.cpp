/*
 * Makes host-mapped buffers for copies and returns them to the device's allocator. Create settles
 * the final size and checks it against the limit before it constructs the object; a second step
 * then gets buffer and memory together from the allocator. If that step fails, the half-made
 * object is dropped, so a caller gets either a complete buffer or null.
 */
#include "kesh-gfx/kesh-vkll/Buffers/VulkanStagingBuffer.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Buffers/VkBufferFactory.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

#include <algorithm>

namespace kesh {

std::unique_ptr<VulkanStagingBuffer> VulkanStagingBuffer::Create(VulkanLogicalDevice const& device, uint64_t size,
                                                                 TransferDirection direction) {
    // With an atom of 64 bytes, a request for 10 becomes 64 and one for 1000 stays 1000. A request
    // for 0 also becomes one atom, so it doesn't fail as an empty buffer.
    uint64_t const bufferSize = std::max<uint64_t>(size, device.physicalDevice->properties.properties.limits.nonCoherentAtomSize);
    if (bufferSize > VkBufferFactory::GetMaxAllocationSize(device)) {
        // The text shows the size asked for, not the enlarged one.
        Logger::Instance().Print(LogLevel::Error, "Cannot allocate VulkanStagingBuffer at size ", size,
                                 ". Maximum supported size is ", VkBufferFactory::GetMaxAllocationSize(device), ".");
        return nullptr;
    }
    std::unique_ptr<VulkanStagingBuffer> created(new VulkanStagingBuffer(device, size, direction));
    if (!created->CreateBufferBindAndMapNewMemory(bufferSize))
        return nullptr;
    return created;
}

VulkanStagingBuffer::~VulkanStagingBuffer() {
    // Also runs when Create drops an object after a failed allocation, with whatever CreateBuffer
    // left in these two members.
    device.allocator->DestroyBuffer(buffer, allocation);
}

bool VulkanStagingBuffer::CreateBufferBindAndMapNewMemory(uint64_t bytes) {
    vk::BufferCreateInfo const info({}, bytes, vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst,
                                    vk::SharingMode::eExclusive);
    VulkanAllocationRequest request;
    request.requiredFlags = vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCached;
    // Only a preference: a read-back can still land in non-coherent memory, where Vulkan needs the
    // range invalidated before the host reads it.
    if (direction == TransferDirection::Readback)
        request.preferredFlags = vk::MemoryPropertyFlagBits::eHostCoherent;
    vk::Result const result = device.allocator->CreateBuffer(info, request, buffer, allocation);
    if (result != vk::Result::eSuccess) {
        Logger::Instance().Print(LogLevel::Error, "Failed creating new staging buffer, error: ", vk::to_string(result));
        return false;
    }
    bufferSize = bytes;
    memory = device.allocator->DescribeMemory(allocation);
    return true;
}

}  // namespace kesh
