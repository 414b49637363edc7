/*
 * Keeps fences and semaphores in two handle tables under one lock and drops them when a garbage
 * pass finds them unreferenced. Construction enlists the manager with the keeper and destruction
 * takes it off the list before the tables go away.
 */
#include "kesh-gfx/kesh-vkengine/SyncManager.h"

#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSemaphore.h"

#include <memory>

namespace kesh {

String SyncManager::Stats::ToString() const {
    return String("Managed Fences: ") + String(numFences) + "\nManaged Semaphores: " + String(numSemaphores);
}

SyncManager::SyncManager(VulkanLogicalDevice const& owner, GroundsKeeper& keeper)
    : device(owner), groundsKeeper(keeper) {
    groundsKeeper.AddBin(*this);
}

SyncManager::~SyncManager() {
    groundsKeeper.RemoveBin(*this);
}

VulkanSemaphore* SyncManager::FindSemaphoreForHandle(SemaphoreHandle const& handle) const {
    ScopedLock const locked(syncPrimitives.lock);
    return syncPrimitives.semaphores.Find(handle);
}

SyncManager::Stats SyncManager::GetStats() const {
    ScopedLock const locked(syncPrimitives.lock);
    return Stats{syncPrimitives.fences.GetCount(), syncPrimitives.semaphores.GetCount()};
}

void SyncManager::RecycleGarbage() {
    ScopedLock const locked(syncPrimitives.lock);
    // The callback takes ownership and does nothing with it, so a released fence is destroyed when
    // the parameter's lifetime ends; semaphores go the same way.
    syncPrimitives.fences.ReleaseUnreferenced([](std::unique_ptr<VulkanFence>) {});
    syncPrimitives.semaphores.ReleaseUnreferenced([](std::unique_ptr<VulkanSemaphore>) {});
}

void SyncManager::CollectGarbage() {}

}  // namespace kesh
