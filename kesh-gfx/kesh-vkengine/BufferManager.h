#pragma once

#include "kesh-core/String.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-gfx/kesh-vkengine/BufferStats.h"
#include "kesh-gfx/kesh-vkengine/GarbageBin.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"
#include "kesh-gfx/kesh-vkengine/HandleTable.h"
#include "kesh-gfx/kesh-vkengine/HardwareBufferPool.h"
#include "kesh-gfx/kesh-vkengine/StagingBufferPool.h"

#include <vulkan/vulkan.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace kesh {

class GroundsKeeper;
class VulkanAccelerationStructure;
class VulkanHardwareBuffer;
class VulkanLogicalDevice;
class VulkanSoftwareBuffer;

// Every GPU buffer of the renderer that is not an image: device-local buffers from four
// hardware pools (vertex, index, uniform, storage and build input), staging buffers through
// its staging pool, host-visible software buffers, storage buffers and acceleration
// structures. It issues handles, resolves them while passes record, takes back what only its
// key refers to in RecycleGarbage (pooled buffers go cold, software buffers to a free list
// served within 4096 bytes of their size) and frees cold memory in CollectGarbage. Any
// thread: each table group has its own lock, taken before a pool's lock, never after, and no
// lock is held while a buffer is created.
class BufferManager final : private GarbageBin {
public:
    // The hardware pools, in the order of their usage flags.
    enum PoolIndex : size_t { kVertexPool = 0, kIndexPool, kUniformPool, kStorageAndBuildInputPool, kPoolCount };

    // One group per kind of buffer, staging first, software last.
    struct Stats {
        BufferStats staging;
        BufferStats vertex;
        BufferStats index;
        BufferStats uniform;
        BufferStats buildInput;
        BufferStats storage;
        BufferStats software;

        // "Buffers Hot / Cold", then per group "<Label>: <hot> / <cold> (<MB>MB / <MB>MB)",
        // no newline after the last line.
        String ToString() const;
    };

    // Usage flags of the four pools, with the shader device address when the device enables
    // `bufferDeviceAddress`.
    static std::array<vk::BufferUsageFlags, kPoolCount> GetPoolUsages(bool deviceAddress);

    // Registers with the keeper unless it already lists the manager.
    BufferManager(VulkanLogicalDevice const& device, GroundsKeeper& groundsKeeper);
    // Unregisters, then frees every buffer, cold or live, whatever handles are left.
    ~BufferManager();
    BufferManager(BufferManager const&) = delete;
    BufferManager& operator=(BufferManager const&) = delete;

    // A device-local vertex buffer of at least `size` bytes (its pool bucket's size); the
    // empty handle when the pool gives none.
    VertexHandle CreateVertexBuffer(uint64_t size);
    // A mapped buffer whose handle has the size asked for: a released one of `size` to
    // `size` + 4096 bytes, the oldest first, else a new one of exactly `size` bytes (created
    // once more after the memory reclamation step when the first attempt fails). The empty
    // handle when both attempts fail.
    SoftHandle CreateSoftwareBuffer(uint64_t size);

    // The object behind a live handle; null for the empty handle and an unknown ID.
    VulkanHardwareBuffer* FindBufferForHandle(VertexHandle const& handle) const;
    VulkanHardwareBuffer* FindBufferForHandle(UniformHandle const& handle) const;
    VulkanHardwareBuffer* FindBufferForHandle(StorageBufferHandle const& handle) const;
    VulkanSoftwareBuffer* FindBufferForHandle(SoftHandle const& handle) const;
    VulkanAccelerationStructure* FindBufferForHandle(TLASHandle const& handle) const;

    StagingBufferPool& GetStagingBufferPool() { return stagingPool; }
    Stats GetStats() const;

private:
    // Frees acceleration structures, runs the pools' passes, then releases every buffer whose
    // handles are gone: pooled ones to their pool, storage and software ones to free lists.
    void RecycleGarbage() override;
    // The pools' reclamation, then the storage and software free lists; live entries stay.
    void CollectGarbage() override;

    struct BucketedHardwareBuffers {
        CriticalSection lock;
        HandleTable<VertexHandle, VulkanHardwareBuffer> vertex;
        HandleTable<IndexHandle, VulkanHardwareBuffer> index;
        HandleTable<UniformHandle, VulkanHardwareBuffer> uniform;
        HandleTable<ASBIHandle, VulkanHardwareBuffer> buildInput;
    };
    struct StorageBuffers {
        CriticalSection lock;
        HandleTable<StorageBufferHandle, VulkanHardwareBuffer> table;
        std::vector<std::unique_ptr<VulkanHardwareBuffer>> freeList;
    };
    struct SoftwareBuffers {
        CriticalSection lock;
        HandleTable<SoftHandle, VulkanSoftwareBuffer> table;
        // Oldest release first.
        std::vector<std::unique_ptr<VulkanSoftwareBuffer>> freeList;
    };
    struct AccelerationStructures {
        CriticalSection lock;
        HandleTable<BLASHandle, VulkanAccelerationStructure> blas;
        HandleTable<TLASHandle, VulkanAccelerationStructure> tlas;
    };

    // Under the software lock.
    SoftHandle IssueSoftwareBuffer(uint64_t size, std::unique_ptr<VulkanSoftwareBuffer> buffer);

    StagingBufferPool stagingPool;
    std::array<std::unique_ptr<HardwareBufferPool>, kPoolCount> hardwarePools;
    VulkanLogicalDevice const& device;
    GroundsKeeper& groundsKeeper;
    BucketedHardwareBuffers bucketed;
    StorageBuffers storage;
    SoftwareBuffers software;
    AccelerationStructures accelerationStructures;
};

}  // namespace kesh
