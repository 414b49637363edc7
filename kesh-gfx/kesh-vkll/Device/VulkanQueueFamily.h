#pragma once

#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"

#include <boost/container/static_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>

namespace kesh {

class VulkanLogicalDevice;

// One queue family of an opened device with the queues the device opened in it (possibly
// none). Made by the device as it opens, one per family of the physical device, in index
// order; the queues are only read afterwards.
class VulkanQueueFamily {
public:
    static constexpr size_t kMaxQueues = 16;

    VulkanQueueFamily(VulkanLogicalDevice& device, uint64_t familyIndex, uint64_t queueCount);
    ~VulkanQueueFamily();
    VulkanQueueFamily(VulkanQueueFamily const&) = delete;
    VulkanQueueFamily& operator=(VulkanQueueFamily const&) = delete;

    VulkanLogicalDevice& device;
    uint64_t familyIndex;
    // Copied from the physical device; the engine reads the timestamp valid bits here.
    vk::QueueFamilyProperties properties;
    // Index i holds queue i.
    boost::container::static_vector<std::unique_ptr<VulkanQueue>, kMaxQueues> queues;
};

}  // namespace kesh
