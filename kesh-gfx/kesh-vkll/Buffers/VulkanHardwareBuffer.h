#pragma once

#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>

namespace kesh {

class VulkanLogicalDevice;

// A buffer in the memory the device reads fastest (device-local preferred): the vertex,
// index, uniform and storage buffers of the buffer pools. Made whole by Create and
// unchanged until destroyed; its owner guards it.
class VulkanHardwareBuffer {
public:
    // Created with transfer source and destination added to `usage`. Empty, after one error
    // line, when the size exceeds the device's allocation limit, when the shader device
    // address is asked for on a device without `bufferDeviceAddress`, or when the buffer or
    // its memory can't be made ("Failed creating new hardware buffer, error: <result>"; a
    // size of 0 gives ErrorInitializationFailed).
    static std::unique_ptr<VulkanHardwareBuffer> Create(VulkanLogicalDevice const& device, vk::BufferUsageFlags usage,
                                                        uint64_t size);

    // Destroys the buffer, then frees its memory.
    ~VulkanHardwareBuffer();
    VulkanHardwareBuffer(VulkanHardwareBuffer const&) = delete;
    VulkanHardwareBuffer& operator=(VulkanHardwareBuffer const&) = delete;

    vk::Buffer GetBuffer() const { return buffer; }
    // As asked for, without the transfer bits added.
    vk::BufferUsageFlags GetUsage() const { return usage; }
    uint64_t GetSize() const { return size; }
    // 0 unless the usage holds the shader device address.
    vk::DeviceAddress GetDeviceAddress() const { return deviceAddress; }
    VulkanMemoryRecord const& GetMemory() const { return memory; }
    VulkanMemoryAllocation const& GetAllocation() const { return allocation; }

private:
    VulkanHardwareBuffer(VulkanLogicalDevice const& owner, vk::BufferUsageFlags usageFlags, uint64_t bytes)
        : device(owner), usage(usageFlags), size(bytes) {}

    VulkanLogicalDevice const& device;
    vk::BufferUsageFlags usage;
    uint64_t size;
    vk::Buffer buffer;
    vk::DeviceAddress deviceAddress = 0;
    VulkanMemoryRecord memory;
    VulkanMemoryAllocation allocation;
};

}  // namespace kesh
