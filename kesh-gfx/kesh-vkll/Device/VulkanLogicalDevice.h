#pragma once

#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace kesh {

class VulkanMemoryAllocator;
class VulkanQueueFamily;
struct VulkanPhysicalDevice;

// An opened device: the GPU it was opened on, the requirements it was opened with, the
// Vulkan device, one queue family object per family and the memory allocator. Every
// manager, factory and resource of the renderer is given it by reference. Nothing changes
// it after Create; it is read from any thread. Neither copied nor moved.
class VulkanLogicalDevice {
public:
    // At most this many queues are opened in one family, whatever the family offers.
    static constexpr uint32_t kMaxQueuesPerFamily = 2;

    // Strips the desired entries and features the device lacks, creates the Vulkan device
    // with one to two queues per family that has any, then the queue families and the
    // allocator, all logged under "Trying to open Vulkan device handle to device "<name>"".
    // Empty, after an error line, when the device or the allocator can't be made; nothing
    // of the device survives then.
    static std::unique_ptr<VulkanLogicalDevice> Create(VulkanPhysicalDevice const& physicalDevice,
                                                       VulkanDeviceRequirements requirements);

    // The queues opened in a family that offers `offered`.
    static uint32_t GetOpenedQueueCount(uint32_t offered);

    // Destroys the allocator, the queue families in index order, then the Vulkan device.
    ~VulkanLogicalDevice();
    VulkanLogicalDevice(VulkanLogicalDevice const&) = delete;
    VulkanLogicalDevice& operator=(VulkanLogicalDevice const&) = delete;

    // Holds every queue's lock, family by family and queue by queue, while the device
    // drains, so nobody submits meanwhile. A failure of the driver's wait (device lost) is
    // logged once; every lock is released either way. Any thread.
    void WaitIdle() const;
    // Per memory heap the budget and the usage in bytes; zeros unless "VK_EXT_memory_budget"
    // is enabled on the device. Any thread.
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT QueryMemoryBudget() const;
    // The instance's dispatcher, for every call on this device.
    vk::DispatchLoaderDynamic const& GetDispatcher() const;
    bool IsExtensionEnabled(char const* name) const;

    VulkanPhysicalDevice const* physicalDevice;
    // As the device was opened with them: the renderer's additions made and the unsupported
    // desired entries and features stripped, so they say what is enabled.
    VulkanDeviceRequirements requirements;
    vk::Device device;
    // Entry i for queue family i.
    boost::container::small_vector<std::unique_ptr<VulkanQueueFamily>, 8> queueFamilies;
    std::unique_ptr<VulkanMemoryAllocator> allocator;

private:
    VulkanLogicalDevice(VulkanPhysicalDevice const& physical, VulkanDeviceRequirements opened);
};

}  // namespace kesh
