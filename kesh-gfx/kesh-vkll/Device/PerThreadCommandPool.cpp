/*
 * Keeps command pools in a map keyed by thread id and resets them together. Both methods take the
 * same lock, so no thread can add a pool while the reset loop walks the map.
 */
#include "kesh-gfx/kesh-vkll/Device/PerThreadCommandPool.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"

namespace kesh {

PerThreadCommandPool::PerThreadCommandPool(VulkanLogicalDevice const& owner, VulkanQueueFamily const& queueFamily,
                                           bool resettableBuffers)
    : device(owner), family(queueFamily), resettable(resettableBuffers) {}

PerThreadCommandPool::~PerThreadCommandPool() {
    pools.clear();
}

VulkanCommandPool* PerThreadCommandPool::GetPoolForThisThread() {
    ScopedLock guard(lock);
    std::unique_ptr<VulkanCommandPool>& pool = pools[std::this_thread::get_id()];
    if (!pool)
        pool = VulkanCommandPool::CreateForQueueFamily(device, family, resettable);
    // Stays valid after the lock is released: a growing map moves its entries' links, not the pool
    // on the heap.
    return pool.get();
}

void PerThreadCommandPool::ResetAllPools() {
    ScopedLock guard(lock);
    for (auto& [thread, pool] : pools) {
        // A thread whose pool couldn't be made leaves a null entry behind.
        if (!pool)
            continue;
        vk::Result const result = static_cast<vk::Result>(
            device.GetDispatcher().vkResetCommandPool(static_cast<VkDevice>(device.device), static_cast<VkCommandPool>(pool->pool), 0));
        // A failure is logged and the loop goes on, so the other pools are still reset.
        if (result != vk::Result::eSuccess)
            Logger::Instance().Print(LogLevel::Error, "Failed resetting command pool, error: ", vk::to_string(result));
    }
}

}  // namespace kesh
