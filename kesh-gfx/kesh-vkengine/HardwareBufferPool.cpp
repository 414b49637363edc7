/*
 * Hands out GPU buffers of one usage and keeps released ones for reuse, sorted into buckets by
 * size. AcquireBuffer creates a buffer only when TryReheatBuffer finds no cold one, and
 * ReleaseBuffer files it under the bucket of its own size. The lock guards the cold lists and is
 * not held during creation, because a failed creation starts a reclamation step that takes the
 * bins' locks.
 */
#include "kesh-gfx/kesh-vkengine/HardwareBufferPool.h"

#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"

namespace kesh {

HardwareBufferPool::HardwareBufferPool(VulkanLogicalDevice const& owner, GroundsKeeper& keeper,
                                       vk::BufferUsageFlags usageFlags)
    : device(owner), groundsKeeper(keeper), usage(usageFlags) {}

HardwareBufferPool::~HardwareBufferPool() {
    CollectGarbage();
}

std::optional<size_t> HardwareBufferPool::FindBucket(uint64_t size) {
    // The sizes ascend, so the first fit is the smallest: 40000 exceeds 32768 and lands in bucket
    // 1, while 0 lands in bucket 0.
    for (size_t bucket = 0; bucket < kBucketCount; ++bucket) {
        if (size <= kBucketSizes[bucket])
            return bucket;
    }
    return std::nullopt;
}

std::unique_ptr<VulkanHardwareBuffer> HardwareBufferPool::AcquireBuffer(uint64_t size) {
    if (std::unique_ptr<VulkanHardwareBuffer> reheated = TryReheatBuffer(size))
        return reheated;
    std::optional<size_t> const bucket = FindBucket(size);
    // A request for 40000 bytes creates 262144, and one for 100000000 fits no bucket and keeps its
    // exact size.
    uint64_t const createdSize = bucket ? kBucketSizes[*bucket] : size;
    return groundsKeeper.CreateWithRetry([&] { return VulkanHardwareBuffer::Create(device, usage, createdSize); });
}

std::unique_ptr<VulkanHardwareBuffer> HardwareBufferPool::TryReheatBuffer(uint64_t size) {
    std::optional<size_t> const bucket = FindBucket(size);
    if (!bucket)
        return nullptr;
    ScopedLock const locked(lock);
    std::vector<std::unique_ptr<VulkanHardwareBuffer>>& cold = coldBuffers[*bucket];
    if (cold.empty())
        return nullptr;
    std::unique_ptr<VulkanHardwareBuffer> oldest = std::move(cold.front());
    // Erasing the front shifts the rest down and keeps them oldest first, matching the push_back
    // in ReleaseBuffer.
    cold.erase(cold.begin());
    return oldest;
}

void HardwareBufferPool::ReleaseBuffer(std::unique_ptr<VulkanHardwareBuffer> buffer) {
    std::optional<size_t> const bucket = FindBucket(buffer->GetSize());
    if (!bucket)
        return;
    ScopedLock const locked(lock);
    coldBuffers[*bucket].push_back(std::move(buffer));
}

void HardwareBufferPool::FreeColdBuffers(size_t bucket) {
    std::vector<std::unique_ptr<VulkanHardwareBuffer>>& cold = coldBuffers[bucket];
    while (!cold.empty())
        cold.pop_back();
}

void HardwareBufferPool::RecycleGarbage() {
    ScopedLock const locked(lock);
    FreeColdBuffers(kBucketCount - 1);
}

void HardwareBufferPool::CollectGarbage() {
    ScopedLock const locked(lock);
    for (size_t bucket = 0; bucket < kBucketCount; ++bucket)
        FreeColdBuffers(bucket);
}

HardwareBufferPool::ColdStats HardwareBufferPool::GetStats() const {
    ScopedLock const locked(lock);
    ColdStats stats;
    for (std::vector<std::unique_ptr<VulkanHardwareBuffer>> const& cold : coldBuffers) {
        for (std::unique_ptr<VulkanHardwareBuffer> const& buffer : cold) {
            ++stats.count;
            stats.bytes += buffer->GetMemory().size;
        }
    }
    return stats;
}

}  // namespace kesh
