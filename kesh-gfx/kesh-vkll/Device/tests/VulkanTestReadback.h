#pragma once

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <vector>

namespace kesh {
class VulkanImage;
class VulkanLogicalDevice;
}  // namespace kesh

namespace kesh::test {

// Reads GPU resources back to host memory for checks: one copy into a read-back staging
// buffer on the graphics queue, waited on with a fence. Every earlier write on the device
// is made visible to the copy first. Fails the test (and returns nothing) on a driver error.

// `size` bytes from `offset` of a buffer made with transfer source usage.
std::vector<uint8_t> ReadBuffer(VulkanLogicalDevice const& device, vk::Buffer buffer, uint64_t offset, uint64_t size);

// The texels of one mip level and array layer of a colour image of an uncompressed format
// with transfer source usage, tightly packed row after row. The image is in `layout` and is
// left in it (in the transfer source layout when `layout` is undefined).
std::vector<uint8_t> ReadImage(VulkanLogicalDevice const& device, VulkanImage const& image, vk::ImageLayout layout,
                               uint32_t mipLevel = 0, uint32_t layer = 0);

}  // namespace kesh::test
