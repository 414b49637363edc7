#pragma once

#include "kesh-core/Threading/CriticalSection.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>

namespace kesh {

class VulkanQueueFamily;

// One queue of a family, fetched from the device when it is made. Its lock guards every
// call into the driver on this queue; the device's WaitIdle takes it too. Neither copied
// nor moved; owned by its family.
class VulkanQueue {
public:
    VulkanQueue(VulkanQueueFamily& family, uint64_t queueIndex);
    VulkanQueue(VulkanQueue const&) = delete;
    VulkanQueue& operator=(VulkanQueue const&) = delete;

    CriticalSection lock;
    VulkanQueueFamily& family;
    uint64_t queueIndex;
    vk::Queue queue;
};

}  // namespace kesh
