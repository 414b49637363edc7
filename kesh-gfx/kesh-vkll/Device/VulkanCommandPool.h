#pragma once

#include "kesh-core/Threading/CriticalSection.h"

#include <vulkan/vulkan.hpp>

#include <memory>

namespace kesh {

class VulkanLogicalDevice;
class VulkanQueueFamily;

// A command pool of one queue family. Its own operations never take `lock`: callers that
// share the pool between threads hold it while they allocate from it and record into its
// buffers.
class VulkanCommandPool {
public:
    // Transient buffers, each resettable on its own when `resettable`. Null, after an
    // error line, on failure.
    static std::unique_ptr<VulkanCommandPool> CreateForQueueFamily(VulkanLogicalDevice const& device,
                                                                   VulkanQueueFamily const& family, bool resettable);

    ~VulkanCommandPool();
    VulkanCommandPool(VulkanCommandPool const&) = delete;
    VulkanCommandPool& operator=(VulkanCommandPool const&) = delete;

    CriticalSection lock;
    VulkanLogicalDevice const& device;
    VulkanQueueFamily const& family;
    vk::CommandPool pool;

private:
    VulkanCommandPool(VulkanLogicalDevice const& owner, VulkanQueueFamily const& queueFamily)
        : device(owner), family(queueFamily) {}
};

}  // namespace kesh
