#pragma once

#include <vulkan/vulkan.hpp>

#include <memory>
#include <optional>

namespace kesh {

class VulkanLogicalDevice;

// A binary semaphore ordering GPU work between submissions.
class VulkanSemaphore {
public:
    // Null, after an error line, on failure.
    static std::unique_ptr<VulkanSemaphore> Create(VulkanLogicalDevice const& device);

    ~VulkanSemaphore();
    VulkanSemaphore(VulkanSemaphore const&) = delete;
    VulkanSemaphore& operator=(VulkanSemaphore const&) = delete;

    vk::Semaphore GetHandle() const { return semaphore.value_or(vk::Semaphore()); }

private:
    explicit VulkanSemaphore(VulkanLogicalDevice const& owner) : device(owner) {}

    VulkanLogicalDevice const& device;
    std::optional<vk::Semaphore> semaphore;
};

}  // namespace kesh
