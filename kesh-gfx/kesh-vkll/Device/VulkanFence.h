#pragma once

#include <vulkan/vulkan.hpp>

#include <memory>
#include <optional>

namespace kesh {

class VulkanLogicalDevice;

// A fence the CPU waits on or polls. Takes no lock: callers sharing one order their calls.
class VulkanFence {
public:
    // In the signalled state when `signaled`. Null, after an error line, on failure.
    static std::unique_ptr<VulkanFence> Create(VulkanLogicalDevice const& device, bool signaled);

    ~VulkanFence();
    VulkanFence(VulkanFence const&) = delete;
    VulkanFence& operator=(VulkanFence const&) = delete;

    // Back to unsignalled; a failure is only logged.
    void Reset();
    // Waits without time limit; a failure is only logged, so it returns either way.
    void WaitForTrigger() const;
    // False on any error, after an error line.
    bool IsTriggered() const;

    vk::Fence GetHandle() const { return fence.value_or(vk::Fence()); }

private:
    explicit VulkanFence(VulkanLogicalDevice const& owner) : device(owner) {}

    VulkanLogicalDevice const& device;
    std::optional<vk::Fence> fence;
};

}  // namespace kesh
