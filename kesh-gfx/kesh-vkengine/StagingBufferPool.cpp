/*
 * Lends out mapped upload buffers and takes them back by counting handles. CreateBuffer picks a
 * bucket, reuses its longest-waiting cold buffer or creates a new one, and Issue files it in the
 * live table with a second copy of the handle. RecycleGarbage later finds the entries whose copy
 * is the last one and moves their buffers to the cold lists, from which CreateBuffer draws again.
 * The live table, the cold lists and the ID counter are shared state, used under the lock.
 */
#include "kesh-gfx/kesh-vkengine/StagingBufferPool.h"

#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanStagingBuffer.h"

namespace kesh {

StagingBufferPool::StagingBufferPool(VulkanLogicalDevice const& owner, GroundsKeeper& keeper)
    : device(owner), groundsKeeper(keeper) {}

StagingBufferPool::~StagingBufferPool() {
    ScopedLock const locked(lock);
    for (size_t bucket = kBucketCount; bucket-- > 0;)
        FreeColdBuffers(bucket);
    live.clear();
}

// The limits are inclusive and tried in ascending order: 65536 lands in bucket 0, 65537 in bucket
// 1, and a size of 0 also gets bucket 0.
std::optional<size_t> StagingBufferPool::FindBucket(uint64_t size) {
    for (size_t bucket = 0; bucket < kBucketCount; ++bucket) {
        if (size <= kBucketSizes[bucket])
            return bucket;
    }
    return std::nullopt;
}

StagingHandle StagingBufferPool::CreateBuffer(uint64_t size) {
    std::optional<size_t> const bucket = FindBucket(size);
    if (bucket) {
        ScopedLock const locked(lock);
        std::vector<std::unique_ptr<VulkanStagingBuffer>>& cold = coldBuffers[*bucket];
        if (!cold.empty()) {
            // Recycled buffers are appended, so the front one has been cold the longest.
            std::unique_ptr<VulkanStagingBuffer> oldest = std::move(cold.front());
            cold.erase(cold.begin());
            return Issue(size, std::move(oldest));
        }
    }
    // A pooled buffer gets the full bucket size, so that any later request of the bucket fits it:
    // asking for 100000 bytes creates 1048576.
    uint64_t const createdSize = bucket ? kBucketSizes[*bucket] : size;
    std::unique_ptr<VulkanStagingBuffer> created = groundsKeeper.CreateWithRetry(
        [&] { return VulkanStagingBuffer::Create(device, createdSize, TransferDirection::Upload); });
    if (!created)
        return StagingHandle();
    ScopedLock const locked(lock);
    return Issue(size, std::move(created));
}

StagingHandle StagingBufferPool::Issue(uint64_t size, std::unique_ptr<VulkanStagingBuffer> buffer) {
    // IDs start at 1, which leaves 0 to the empty handle. The size is the one asked for, which may
    // be smaller than the buffer.
    StagingHandle handle(nextID++, size, buffer->GetMappedData());
    live.emplace(handle.GetID(), Entry{handle, std::move(buffer)});
    return handle;
}

VulkanStagingBuffer* StagingBufferPool::FindBuffer(StagingHandle const& handle) const {
    ScopedLock const locked(lock);
    auto const found = live.find(handle.GetID());
    return found == live.end() ? nullptr : found->second.buffer.get();
}

void StagingBufferPool::FreeColdBuffers(size_t bucket) {
    std::vector<std::unique_ptr<VulkanStagingBuffer>>& cold = coldBuffers[bucket];
    while (!cold.empty())
        cold.pop_back();
}

void StagingBufferPool::RecycleGarbage() {
    ScopedLock const locked(lock);
    // First, so that a 64 MiB buffer made cold below stays for one pass.
    FreeColdBuffers(kBucketCount - 1);
    for (auto entry = live.begin(); entry != live.end();) {
        if (entry->second.key.GetCount() > 1) {
            ++entry;
            continue;
        }
        std::unique_ptr<VulkanStagingBuffer> buffer = std::move(entry->second.buffer);
        if (std::optional<size_t> const bucket = FindBucket(buffer->GetBufferSize()))
            coldBuffers[*bucket].push_back(std::move(buffer));
        // A buffer too large for any bucket is still owned by the local pointer and is freed as
        // this iteration ends.
        entry = live.erase(entry);
    }
}

void StagingBufferPool::CollectGarbage() {
    ScopedLock const locked(lock);
    for (size_t bucket = 0; bucket < kBucketCount; ++bucket)
        FreeColdBuffers(bucket);
}

void StagingBufferPool::GetStats(BufferStats& stats) const {
    ScopedLock const locked(lock);
    for (auto const& [id, entry] : live) {
        ++stats.hotCount;
        stats.hotBytes += entry.buffer->GetMemory().size;
    }
    for (std::vector<std::unique_ptr<VulkanStagingBuffer>> const& cold : coldBuffers) {
        for (std::unique_ptr<VulkanStagingBuffer> const& buffer : cold) {
            ++stats.coldCount;
            stats.coldBytes += buffer->GetMemory().size;
        }
    }
}

}  // namespace kesh
