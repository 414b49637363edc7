#pragma once

#include "kesh-core/Threading/CriticalSection.h"

#include <vulkan/vulkan.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kesh {

class GroundsKeeper;
class VulkanHardwareBuffer;
class VulkanLogicalDevice;

// Device-local buffers of one usage, in five size buckets (32 KiB, 256 KiB, 1 MiB, 16 MiB,
// 64 MiB): every buffer it creates has its bucket's size, so any cold buffer of a bucket
// serves any request of it. Released buffers go cold, the oldest first in line for reuse;
// buffers above 64 MiB have their exact size and are never kept. Any thread; the lock is
// never held while a buffer is created or memory is reclaimed.
class HardwareBufferPool {
public:
    static constexpr size_t kBucketCount = 5;
    static constexpr std::array<uint64_t, kBucketCount> kBucketSizes{32768, 262144, 1048576, 16777216, 67108864};

    struct ColdStats {
        uint64_t count = 0;
        uint64_t bytes = 0;
    };

    HardwareBufferPool(VulkanLogicalDevice const& device, GroundsKeeper& groundsKeeper, vk::BufferUsageFlags usage);
    ~HardwareBufferPool();
    HardwareBufferPool(HardwareBufferPool const&) = delete;
    HardwareBufferPool& operator=(HardwareBufferPool const&) = delete;

    // The bucket of a size; none above 64 MiB.
    static std::optional<size_t> FindBucket(uint64_t size);

    // A cold buffer of the size's bucket, else a new one of the bucket's size (the exact
    // size above 64 MiB), created once more after the memory reclamation step when the
    // first attempt fails. Null when both fail.
    std::unique_ptr<VulkanHardwareBuffer> AcquireBuffer(uint64_t size);
    // The oldest cold buffer of the size's bucket, or null.
    std::unique_ptr<VulkanHardwareBuffer> TryReheatBuffer(uint64_t size);
    // Makes the buffer cold, behind the others of its bucket; a buffer above 64 MiB is not
    // kept and is freed when this returns.
    void ReleaseBuffer(std::unique_ptr<VulkanHardwareBuffer> buffer);
    // Frees the cold buffers of the 64 MiB bucket.
    void RecycleGarbage();
    // Frees every cold buffer.
    void CollectGarbage();
    // The cold buffers and the memory allocated for them.
    ColdStats GetStats() const;

private:
    // Under the lock: frees the bucket's cold buffers, last first.
    void FreeColdBuffers(size_t bucket);

    CriticalSection lock;
    VulkanLogicalDevice const& device;
    GroundsKeeper& groundsKeeper;
    vk::BufferUsageFlags usage;
    std::array<std::vector<std::unique_ptr<VulkanHardwareBuffer>>, kBucketCount> coldBuffers;
};

}  // namespace kesh
