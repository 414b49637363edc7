#pragma once

#include <vulkan/vulkan.hpp>

namespace kesh {

class VulkanLogicalDevice;

// A ray-tracing acceleration structure with the buffer and the memory (allocated directly,
// not through the allocator) that hold it. Nothing builds one yet; its owner hands over
// the handles and it destroys them.
class VulkanAccelerationStructure {
public:
    VulkanAccelerationStructure(VulkanLogicalDevice const& device, vk::Buffer buffer, vk::DeviceMemory memory,
                                vk::AccelerationStructureKHR structure);
    // Destroys the structure through the device's dispatcher, then the buffer, then frees
    // the memory; each only when there is one.
    ~VulkanAccelerationStructure();
    VulkanAccelerationStructure(VulkanAccelerationStructure const&) = delete;
    VulkanAccelerationStructure& operator=(VulkanAccelerationStructure const&) = delete;

    vk::AccelerationStructureKHR GetHandle() const { return structure; }

private:
    VulkanLogicalDevice const& device;
    vk::DispatchLoaderDynamic const& dispatcher;
    vk::Buffer buffer;
    vk::DeviceMemory memory;
    vk::AccelerationStructureKHR structure;
};

}  // namespace kesh
