#pragma once

#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-gfx/kesh-vkengine/BufferStats.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-gfx/kesh-vkengine/StagingBufferRegion.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kesh {

class GroundsKeeper;
class VulkanLogicalDevice;
class VulkanStagingBuffer;

// Mapped staging buffers for uploads, issued behind StagingHandles, in five size buckets
// (64 KiB, 1 MiB, 4 MiB, 16 MiB, 64 MiB; above that the exact size, never kept). A buffer
// whose handles are all gone goes cold at the next RecycleGarbage and is reheated under a
// new ID by a later request of its bucket. Any thread; the lock is never held while a
// buffer is created or memory is reclaimed.
class StagingBufferPool {
public:
    static constexpr size_t kBucketCount = 5;
    static constexpr std::array<uint64_t, kBucketCount> kBucketSizes{65536, 1048576, 4194304, 16777216, 67108864};

    StagingBufferPool(VulkanLogicalDevice const& device, GroundsKeeper& groundsKeeper);
    // Frees the cold buffers (64 MiB bucket first), then the live ones.
    ~StagingBufferPool();
    StagingBufferPool(StagingBufferPool const&) = delete;
    StagingBufferPool& operator=(StagingBufferPool const&) = delete;

    // The bucket of a size; none above 64 MiB.
    static std::optional<size_t> FindBucket(uint64_t size);

    // A handle of the size asked for on a cold buffer of its bucket, else on a new one,
    // created once more after the memory reclamation step when the first attempt fails.
    // The empty handle (ID 0, size 0, no pointer) when both fail.
    StagingHandle CreateBuffer(uint64_t size);
    // The buffer behind a live handle; null for the empty handle or an unknown ID.
    VulkanStagingBuffer* FindBuffer(StagingHandle const& handle) const;
    // Frees the cold buffers of the 64 MiB bucket, then makes every buffer whose handles
    // are gone cold (or frees it above 64 MiB).
    void RecycleGarbage();
    // Frees every cold buffer; live ones stay.
    void CollectGarbage();
    // Adds the live (hot) and cold buffers and their memory to `stats`.
    void GetStats(BufferStats& stats) const;

private:
    struct Entry {
        // The pool's own copy: the buffer is in use while the count is above 1.
        StagingHandle key;
        std::unique_ptr<VulkanStagingBuffer> buffer;
    };

    // Under the lock.
    StagingHandle Issue(uint64_t size, std::unique_ptr<VulkanStagingBuffer> buffer);
    void FreeColdBuffers(size_t bucket);

    CriticalSection lock;
    VulkanLogicalDevice const& device;
    GroundsKeeper& groundsKeeper;
    std::unordered_map<uint64_t, Entry> live;
    uint64_t nextID = 1;
    std::array<std::vector<std::unique_ptr<VulkanStagingBuffer>>, kBucketCount> coldBuffers;
};

}  // namespace kesh
