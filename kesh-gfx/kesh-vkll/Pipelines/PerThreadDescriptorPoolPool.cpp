/*
 * Hands out descriptor sets from growing lists of pools keyed by thread ID. A request is first
 * checked against the size of an empty pool, then tried on the calling thread's pools in order,
 * and a new pool is made only when none of them gives a set. One lock guards the map and the
 * pools' counters, which have no lock of their own.
 */
#include "kesh-gfx/kesh-vkll/Pipelines/PerThreadDescriptorPoolPool.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Threading/ScopedLock.h"

namespace kesh {

PerThreadDescriptorPoolPool::PerThreadDescriptorPoolPool(VulkanLogicalDevice const& owner,
                                                         VulkanDescriptorSet::Sizes const& sizes, bool freeSets)
    : device(owner), poolSizes(sizes), freeDescriptorSet(freeSets) {}

PerThreadDescriptorPoolPool::~PerThreadDescriptorPoolPool() {
    DestroyPools();
}

std::unique_ptr<VulkanDescriptorSet> PerThreadDescriptorPoolPool::CreateSetForThisThread(
    VulkanDescriptorSet::CreateInfo const& info) {
    ScopedLock guard(lock);
    // A request that an empty pool can't hold would add a pool on every call and never get
    // its set.
    for (VulkanDescriptorSet::Sizes::Entry const& entry : VulkanDescriptorSet::Sizes::GetEntries()) {
        if (info.sizes.*entry.count > poolSizes.*entry.count) {
            Logger::Instance().Print(LogLevel::Error, "Cannot create descriptor set, it needs ", info.sizes.*entry.count,
                                     " descriptors of type ", vk::to_string(entry.type), " but a pool holds ",
                                     poolSizes.*entry.count, ".");
            return nullptr;
        }
    }

    // Adds an empty list on a thread's first request that passes the size check. The list stays
    // even if no pool can be made, and GetPoolCountForThisThread then still gives 0.
    std::vector<std::unique_ptr<VulkanDescriptorPool>>& pools = threadPools[std::this_thread::get_id()];
    for (std::unique_ptr<VulkanDescriptorPool> const& pool : pools) {
        if (!pool->HasRoomFor(info.sizes))
            continue;
        // The driver can refuse a set that the counters have room for, so a failure here moves on
        // to the next pool instead of ending the search.
        if (std::unique_ptr<VulkanDescriptorSet> set = pool->CreateSet(info))
            return set;
    }

    std::unique_ptr<VulkanDescriptorPool> pool =
        VulkanDescriptorPool::Create(device, poolSizes, kMaxSetsPerPool, freeDescriptorSet);
    if (!pool)
        return nullptr;
    std::unique_ptr<VulkanDescriptorSet> set = pool->CreateSet(info);
    if (!set)
        return nullptr;
    pools.push_back(std::move(pool));
    return set;
}

void PerThreadDescriptorPoolPool::ResetAll() {
    ScopedLock guard(lock);
    for (auto& [thread, pools] : threadPools) {
        // A pool whose reset fails keeps its counters, so HasRoomFor goes on judging it by what it
        // held before.
        for (std::unique_ptr<VulkanDescriptorPool> const& pool : pools)
            pool->Reset();
    }
}

void PerThreadDescriptorPoolPool::DestroyPools() {
    ScopedLock guard(lock);
    for (auto& [thread, pools] : threadPools) {
        while (!pools.empty())
            pools.pop_back();
    }
    threadPools.clear();
}

size_t PerThreadDescriptorPoolPool::GetPoolCountForThisThread() {
    ScopedLock guard(lock);
    auto const found = threadPools.find(std::this_thread::get_id());
    return found == threadPools.end() ? 0 : found->second.size();
}

}  // namespace kesh
