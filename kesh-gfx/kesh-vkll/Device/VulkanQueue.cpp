#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"

#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"

namespace kesh {

VulkanQueue::VulkanQueue(VulkanQueueFamily& owner, uint64_t index) : family(owner), queueIndex(index) {
    VulkanLogicalDevice const& device = owner.device;
    device.device.getQueue(static_cast<uint32_t>(owner.familyIndex), static_cast<uint32_t>(index), &queue,
                           device.GetDispatcher());
}

}  // namespace kesh
