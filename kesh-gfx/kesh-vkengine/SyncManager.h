#pragma once

#include "kesh-core/String.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-gfx/kesh-vkengine/GarbageBin.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-gfx/kesh-vkengine/HandleTable.h"

#include <cstdint>

namespace kesh {

class GroundsKeeper;
class VulkanFence;
class VulkanLogicalDevice;
class VulkanSemaphore;

// The garbage bin of fences and semaphores: two tables keyed by handle, whose entries are
// destroyed as soon as only the manager's key is left (nothing is kept for reuse). The frame
// graph and the transfers own their own fences and semaphores, so nothing fills the tables
// today; lookups find nothing and the statistics read 0. Any thread.
class SyncManager final : public GarbageBin {
public:
    struct Stats {
        uint64_t numFences = 0;
        uint64_t numSemaphores = 0;

        // "Managed Fences: <n>\nManaged Semaphores: <n>", no newline at the end.
        String ToString() const;
    };

    // Registers with the keeper unless it already lists the manager.
    SyncManager(VulkanLogicalDevice const& device, GroundsKeeper& groundsKeeper);
    // Unregisters, then destroys every fence and every semaphore.
    ~SyncManager();
    SyncManager(SyncManager const&) = delete;
    SyncManager& operator=(SyncManager const&) = delete;

    // The semaphore of a handle, or null (the empty handle included).
    VulkanSemaphore* FindSemaphoreForHandle(SemaphoreHandle const& handle) const;
    Stats GetStats() const;

    // Destroys every fence, then every semaphore, whose handles are gone but the key.
    void RecycleGarbage() override;
    // Nothing is kept for reuse, so there is nothing to free.
    void CollectGarbage() override;

private:
    struct SyncPrimitives {
        CriticalSection lock;
        HandleTable<Handle, VulkanFence> fences;
        HandleTable<SemaphoreHandle, VulkanSemaphore> semaphores;
    };

    [[maybe_unused]] VulkanLogicalDevice const& device;
    GroundsKeeper& groundsKeeper;
    SyncPrimitives syncPrimitives;
};

}  // namespace kesh
