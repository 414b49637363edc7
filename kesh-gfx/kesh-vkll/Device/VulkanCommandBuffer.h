#pragma once

#include <vulkan/vulkan.hpp>

#include <memory>

namespace kesh {

class VulkanCommandPool;
class VulkanLogicalDevice;

// One command buffer allocated from a pool that must outlive it; freed back to the pool
// when destroyed. Recorded by one thread at a time.
class VulkanCommandBuffer {
public:
    // Primary or secondary; allocated without taking the pool's lock. Null, after an error
    // line, on failure.
    static std::unique_ptr<VulkanCommandBuffer> Create(VulkanCommandPool const& pool, bool primary);

    ~VulkanCommandBuffer();
    VulkanCommandBuffer(VulkanCommandBuffer const&) = delete;
    VulkanCommandBuffer& operator=(VulkanCommandBuffer const&) = delete;

    // False, after an error line, when the driver refuses.
    bool BeginRecording(vk::CommandBufferUsageFlags usage);
    bool EndRecording();

    vk::CommandBuffer GetHandle() const { return commandBuffer; }
    VulkanCommandPool const& GetPool() const { return pool; }

private:
    VulkanCommandBuffer(VulkanLogicalDevice const& owner, VulkanCommandPool const& fromPool)
        : device(owner), pool(fromPool) {}

    VulkanLogicalDevice const& device;
    VulkanCommandPool const& pool;
    vk::CommandBuffer commandBuffer;
};

}  // namespace kesh
