#pragma once

#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanDescriptorPool.h"

#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kesh {

class VulkanLogicalDevice;

// The descriptor sets of one frame: every thread that asks gets pools of its own, one more of
// the same size whenever none of its pools has room, and all are reset together when the
// frame is recycled. Sets are never freed one by one. Any thread; one lock serialises every
// call, the driver's allocation included.
class PerThreadDescriptorPoolPool {
public:
    // Sets per pool.
    static constexpr uint64_t kMaxSetsPerPool = 256;

    // Every pool gets `poolSizes` and `freeDescriptorSet`.
    PerThreadDescriptorPoolPool(VulkanLogicalDevice const& device, VulkanDescriptorSet::Sizes const& poolSizes,
                                bool freeDescriptorSet);
    ~PerThreadDescriptorPoolPool();
    PerThreadDescriptorPoolPool(PerThreadDescriptorPoolPool const&) = delete;
    PerThreadDescriptorPoolPool& operator=(PerThreadDescriptorPoolPool const&) = delete;

    // From the first of the calling thread's pools with room that gives one, else from a new
    // pool added to the thread's list. Empty, after an error line, when the request holds more
    // of some descriptor than an empty pool (no pool is made for it), when a new pool can't be
    // made, or when even the new pool can't give the set (the new pool is dropped again).
    std::unique_ptr<VulkanDescriptorSet> CreateSetForThisThread(VulkanDescriptorSet::CreateInfo const& info);
    // Resets every pool of every thread; no pool is destroyed. Only while no set of this
    // frame is in use.
    void ResetAll();
    // Destroys every pool, each thread's from its last to its first.
    void DestroyPools();

    // The number of pools the calling thread has.
    size_t GetPoolCountForThisThread();

private:
    CriticalSection lock;
    VulkanLogicalDevice const& device;
    VulkanDescriptorSet::Sizes poolSizes;
    bool freeDescriptorSet;
    std::unordered_map<std::thread::id, std::vector<std::unique_ptr<VulkanDescriptorPool>>> threadPools;
};

}  // namespace kesh
