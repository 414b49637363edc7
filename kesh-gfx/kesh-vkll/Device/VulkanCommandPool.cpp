/*
 * Creates and destroys the command pool of one queue family. The family's index is fixed at
 * creation, so buffers from the pool can be submitted only to queues of that family. Destroying a
 * pool also frees its buffers, which is why every VulkanCommandBuffer has to be gone before its
 * pool.
 */
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"

namespace kesh {

std::unique_ptr<VulkanCommandPool> VulkanCommandPool::CreateForQueueFamily(VulkanLogicalDevice const& device,
                                                                           VulkanQueueFamily const& family,
                                                                           bool resettable) {
    using Bits = vk::CommandPoolCreateFlagBits;
    // Without eResetCommandBuffer a buffer can't be reset or begun again on its own, only together
    // with the whole pool.
    vk::CommandPoolCreateFlags const flags = resettable ? Bits::eTransient | Bits::eResetCommandBuffer : Bits::eTransient;
    vk::CommandPoolCreateInfo const info(flags, static_cast<uint32_t>(family.familyIndex));
    std::unique_ptr<VulkanCommandPool> created(new VulkanCommandPool(device, family));
    vk::Result const result = device.device.createCommandPool(&info, nullptr, &created->pool, device.GetDispatcher());
    if (result != vk::Result::eSuccess) {
        created->pool = nullptr;
        Logger::Instance().Print(LogLevel::Error, "Failed creating VulkanCommandPool with creation flags ",
                                 vk::to_string(flags), ", error: ", vk::to_string(result));
        return nullptr;
    }
    return created;
}

VulkanCommandPool::~VulkanCommandPool() {
    if (pool)
        device.device.destroyCommandPool(pool, nullptr, device.GetDispatcher());
}

}  // namespace kesh
