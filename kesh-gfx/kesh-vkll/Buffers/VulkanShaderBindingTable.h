#pragma once

#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

namespace kesh {

class VulkanLogicalDevice;

// The shader binding table of a ray-tracing pipeline: its regions (ray generation, miss,
// hit, callable) and the buffer that holds them. Nothing builds one yet; its owner hands
// over the buffer and its allocation, and it destroys both.
class VulkanShaderBindingTable {
public:
    using Regions = boost::container::small_vector<vk::StridedDeviceAddressRegionKHR, 4>;

    VulkanShaderBindingTable(VulkanLogicalDevice const& device, Regions regions, vk::Buffer buffer,
                             VulkanMemoryAllocation const& allocation);
    // Destroys the buffer, then frees its memory.
    ~VulkanShaderBindingTable();
    VulkanShaderBindingTable(VulkanShaderBindingTable const&) = delete;
    VulkanShaderBindingTable& operator=(VulkanShaderBindingTable const&) = delete;

    Regions const& GetRegions() const { return regions; }
    vk::Buffer GetBuffer() const { return buffer; }

private:
    VulkanLogicalDevice const& device;
    Regions regions;
    vk::Buffer buffer;
    VulkanMemoryAllocation allocation;
};

}  // namespace kesh
