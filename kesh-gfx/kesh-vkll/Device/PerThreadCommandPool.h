#pragma once

#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"

#include <memory>
#include <thread>
#include <unordered_map>

namespace kesh {

class VulkanLogicalDevice;
class VulkanQueueFamily;

// One command pool per calling thread for one queue family, made on the thread's first
// request and kept, also after the thread ended, until this object goes. Threads record
// without sharing a pool; the lock guards only the map.
class PerThreadCommandPool {
public:
    PerThreadCommandPool(VulkanLogicalDevice const& device, VulkanQueueFamily const& family, bool resettable);
    ~PerThreadCommandPool();
    PerThreadCommandPool(PerThreadCommandPool const&) = delete;
    PerThreadCommandPool& operator=(PerThreadCommandPool const&) = delete;

    // The calling thread's pool; null when it can't be made, and the thread's next call
    // tries again.
    VulkanCommandPool* GetPoolForThisThread();
    // Resets every pool, keeping its memory. Only while no thread records into its buffers.
    void ResetAllPools();

private:
    CriticalSection lock;
    VulkanLogicalDevice const& device;
    VulkanQueueFamily const& family;
    bool resettable;
    std::unordered_map<std::thread::id, std::unique_ptr<VulkanCommandPool>> pools;
};

}  // namespace kesh
