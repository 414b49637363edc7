#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"

#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"

#include <cassert>

namespace kesh {

VulkanQueueFamily::VulkanQueueFamily(VulkanLogicalDevice& owner, uint64_t index, uint64_t queueCount)
    : device(owner), familyIndex(index), properties(owner.physicalDevice->queueFamilies[index]) {
    assert(queueCount <= kMaxQueues && "the device opens at most two queues per family");
    for (uint64_t i = 0; i < queueCount; ++i)
        queues.push_back(std::make_unique<VulkanQueue>(*this, i));
}

VulkanQueueFamily::~VulkanQueueFamily() = default;

}  // namespace kesh
