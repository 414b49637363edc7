#pragma once

#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>

namespace kesh {

class VulkanLogicalDevice;

// A buffer in host-cached memory, mapped for its whole life, that the GPU reads directly:
// the streaming pages of the per-frame allocator and the buffer manager's software
// buffers. Its owner guards it.
class VulkanSoftwareBuffer {
public:
    // Usable as transfer source, uniform, storage, index, vertex and indirect buffer
    // (0x1F1), with the shader device address when the device enables `bufferDeviceAddress`
    // and as acceleration-structure build input when "VK_KHR_acceleration_structure" is.
    VulkanSoftwareBuffer(VulkanLogicalDevice const& device, uint64_t size);

    // Empty, after one error line, when the size exceeds the device's allocation limit or
    // the buffer or its memory can't be made.
    static std::unique_ptr<VulkanSoftwareBuffer> Create(VulkanLogicalDevice const& device, uint64_t size);

    ~VulkanSoftwareBuffer();
    VulkanSoftwareBuffer(VulkanSoftwareBuffer const&) = delete;
    VulkanSoftwareBuffer& operator=(VulkanSoftwareBuffer const&) = delete;

    // Shared between the graphics and the compute family when they differ. False, after
    // "Failed creating new VulkanSoftwareBuffer, error: <result>", on failure.
    bool CreateBufferAndBindNewMemory(uint64_t bytes);

    vk::Buffer GetBuffer() const { return buffer; }
    vk::BufferUsageFlags GetUsage() const { return usage; }
    uint64_t GetSize() const { return size; }
    vk::DeviceAddress GetDeviceAddress() const { return deviceAddress; }
    void* GetMappedData() const { return allocation.mappedData; }
    VulkanMemoryRecord const& GetMemory() const { return memory; }
    VulkanMemoryAllocation const& GetAllocation() const { return allocation; }

private:
    VulkanLogicalDevice const& device;
    uint64_t size;
    vk::BufferUsageFlags usage;
    vk::Buffer buffer;
    VulkanMemoryRecord memory;
    vk::DeviceAddress deviceAddress = 0;
    VulkanMemoryAllocation allocation;
};

}  // namespace kesh
