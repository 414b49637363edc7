/*
 * Creates buffers in host-visible, cached memory that the device can use directly as vertex,
 * index, uniform, storage or indirect data. The constructor only settles the usage flags from what
 * the device has enabled; Create then checks the size, makes the buffer with those flags and
 * queries its address if they include one. A failure at either step gives null after an error
 * line.
 */
#include "kesh-gfx/kesh-vkll/Buffers/VulkanSoftwareBuffer.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Buffers/VkBufferFactory.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

#include <array>

namespace kesh {

VulkanSoftwareBuffer::VulkanSoftwareBuffer(VulkanLogicalDevice const& owner, uint64_t bytes)
    : device(owner),
      size(bytes),
      usage(vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eUniformBuffer |
            vk::BufferUsageFlagBits::eStorageBuffer | vk::BufferUsageFlagBits::eIndexBuffer |
            vk::BufferUsageFlagBits::eVertexBuffer | vk::BufferUsageFlagBits::eIndirectBuffer) {
    // Optional usages are added only when the device has them enabled, since Vulkan does not allow
    // them otherwise.
    if (VkBufferFactory::IsDeviceAddressEnabled(device))
        usage |= vk::BufferUsageFlagBits::eShaderDeviceAddress;
    if (device.IsExtensionEnabled("VK_KHR_acceleration_structure"))
        usage |= vk::BufferUsageFlagBits::eAccelerationStructureBuildInputReadOnlyKHR;
}

std::unique_ptr<VulkanSoftwareBuffer> VulkanSoftwareBuffer::Create(VulkanLogicalDevice const& device, uint64_t size) {
    if (VkBufferFactory::ExceedsAllocationLimit(device, "VulkanSoftwareBuffer", size))
        return nullptr;
    auto created = std::make_unique<VulkanSoftwareBuffer>(device, size);
    if (!created->CreateBufferAndBindNewMemory(size))
        return nullptr;
    if (created->usage & vk::BufferUsageFlagBits::eShaderDeviceAddress)
        created->deviceAddress = VkBufferFactory::QueryDeviceAddress(device, created->buffer);
    return created;
}

VulkanSoftwareBuffer::~VulkanSoftwareBuffer() {
    device.allocator->DestroyBuffer(buffer, allocation);
}

bool VulkanSoftwareBuffer::CreateBufferAndBindNewMemory(uint64_t bytes) {
    VulkanPhysicalDevice const& physical = *device.physicalDevice;
    vk::BufferCreateInfo info({}, bytes, usage, vk::SharingMode::eExclusive);
    // Declared outside the branch because the create-info keeps a pointer to it, which must still
    // be valid when CreateBuffer reads it.
    std::array<uint32_t, 2> families{};
    // With graphics on family 0 and compute on family 2, both are listed and the buffer is
    // concurrent, so no ownership transfers are needed between them. When they are equal or one is
    // absent it stays exclusive, as Vulkan wants the listed families to be distinct.
    if (physical.graphicsQueueFamily && physical.computeQueueFamily &&
        *physical.graphicsQueueFamily != *physical.computeQueueFamily) {
        families = {static_cast<uint32_t>(*physical.graphicsQueueFamily), static_cast<uint32_t>(*physical.computeQueueFamily)};
        info.setSharingMode(vk::SharingMode::eConcurrent).setQueueFamilyIndices(families);
    }

    VulkanAllocationRequest request;
    // Host-visible and cached are a must, so memory without them fails the allocation;
    // device-local only steers the choice among the types that qualify.
    request.requiredFlags = vk::MemoryPropertyFlagBits::eHostVisible | vk::MemoryPropertyFlagBits::eHostCached;
    request.preferredFlags = vk::MemoryPropertyFlagBits::eDeviceLocal;
    vk::Result const result = device.allocator->CreateBuffer(info, request, buffer, allocation);
    if (result != vk::Result::eSuccess) {
        Logger::Instance().Print(LogLevel::Error, "Failed creating new VulkanSoftwareBuffer, error: ", vk::to_string(result));
        return false;
    }
    memory = device.allocator->DescribeMemory(allocation);
    return true;
}

}  // namespace kesh
