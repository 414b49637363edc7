/*
 * Gives out handles for GPU buffers and moves each buffer through its stages of use. A creating
 * call takes a buffer from a pool or a free list, or has one made, and files it in a handle table,
 * where FindBufferForHandle looks it up. RecycleGarbage moves entries without handles on to a pool
 * or a free list, and CollectGarbage empties the free lists and has the pools reclaim theirs. The
 * table groups are locked one at a time, never one inside another.
 */
#include "kesh-gfx/kesh-vkengine/BufferManager.h"

#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/MemoryText.h"
#include "kesh-gfx/kesh-vkll/Buffers/VkBufferFactory.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanAccelerationStructure.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanSoftwareBuffer.h"

namespace kesh {
namespace {

using Usage = vk::BufferUsageFlagBits;

// Adds the table's live buffers to the hot figures.
template <typename Table>
void AddHotBuffers(Table const& table, BufferStats& stats) {
    // An entry counts as hot until RecycleGarbage takes it out, even when its last handle is
    // already gone. The bytes are those of the memory allocation, not the size asked for.
    for (auto const& [id, entry] : table.GetEntries()) {
        ++stats.hotCount;
        stats.hotBytes += entry.object->GetMemory().size;
    }
}

template <typename Buffer>
void AddColdBuffers(std::vector<std::unique_ptr<Buffer>> const& freeList, BufferStats& stats) {
    for (std::unique_ptr<Buffer> const& buffer : freeList) {
        ++stats.coldCount;
        stats.coldBytes += buffer->GetMemory().size;
    }
}

void AddPoolColdBuffers(HardwareBufferPool const& pool, BufferStats& stats) {
    HardwareBufferPool::ColdStats const cold = pool.GetStats();
    stats.coldCount += cold.count;
    stats.coldBytes += cold.bytes;
}

// Frees the list's buffers, last first.
template <typename Buffer>
void FreeAll(std::vector<std::unique_ptr<Buffer>>& freeList) {
    while (!freeList.empty())
        freeList.pop_back();
}

String GroupLine(char const* label, BufferStats const& stats) {
    return String(label) + String(stats.hotCount) + " / " + String(stats.coldCount) + " (" +
           FormatMegabytes(stats.hotBytes) + "MB / " + FormatMegabytes(stats.coldBytes) + "MB)";
}

}  // namespace

String BufferManager::Stats::ToString() const {
    return String("Buffers Hot / Cold\n") + GroupLine("Staging: ", staging) + "\n" + GroupLine("Vertex: ", vertex) +
           "\n" + GroupLine("Index: ", index) + "\n" + GroupLine("Uniform: ", uniform) + "\n" +
           GroupLine("ASBI: ", buildInput) + "\n" + GroupLine("Storage: ", storage) + "\n" +
           GroupLine("Software: ", software);
}

// The order must match PoolIndex, since the constructor gives usages[pool] to hardwarePools[pool].
// The last set joins four uses, so that one pool's buffers can serve each of them.
std::array<vk::BufferUsageFlags, BufferManager::kPoolCount> BufferManager::GetPoolUsages(bool deviceAddress) {
    std::array<vk::BufferUsageFlags, kPoolCount> usages{
        Usage::eVertexBuffer,
        Usage::eIndexBuffer,
        Usage::eUniformBuffer,
        Usage::eStorageBuffer | Usage::eIndexBuffer | Usage::eVertexBuffer |
            Usage::eAccelerationStructureBuildInputReadOnlyKHR,
    };
    if (deviceAddress) {
        for (vk::BufferUsageFlags& usage : usages)
            usage |= Usage::eShaderDeviceAddress;
    }
    return usages;
}

// The staging pool is the first member declared, so it is built before the members device and
// groundsKeeper are bound; it must take the constructor's parameters instead.
BufferManager::BufferManager(VulkanLogicalDevice const& owner, GroundsKeeper& keeper)
    : stagingPool(owner, keeper), device(owner), groundsKeeper(keeper) {
    std::array<vk::BufferUsageFlags, kPoolCount> const usages =
        GetPoolUsages(VkBufferFactory::IsDeviceAddressEnabled(device));
    for (size_t pool = 0; pool < kPoolCount; ++pool)
        hardwarePools[pool] = std::make_unique<HardwareBufferPool>(device, groundsKeeper, usages[pool]);
    // Registered last, because both passes dereference every hardware pool and a call from the
    // keeper needs them all in place.
    groundsKeeper.AddBin(*this);
}

BufferManager::~BufferManager() {
    groundsKeeper.RemoveBin(*this);
}

VertexHandle BufferManager::CreateVertexBuffer(uint64_t size) {
    std::unique_ptr<VulkanHardwareBuffer> buffer = hardwarePools[kVertexPool]->AcquireBuffer(size);
    if (buffer == nullptr)
        return VertexHandle();
    // Locked only now: until it is issued the buffer belongs to this call alone, and acquiring it
    // under this lock would make lookups wait for an allocation.
    ScopedLock const locked(bucketed.lock);
    return bucketed.vertex.Issue(std::move(buffer), [](uint64_t id) { return VertexHandle(id); });
}

SoftHandle BufferManager::IssueSoftwareBuffer(uint64_t size, std::unique_ptr<VulkanSoftwareBuffer> buffer) {
    // Read before the move below hands the buffer to the table.
    void* const mapping = buffer->GetMappedData();
    return software.table.Issue(std::move(buffer), [&](uint64_t id) { return SoftHandle(id, size, mapping); });
}

SoftHandle BufferManager::CreateSoftwareBuffer(uint64_t size) {
    {
        ScopedLock const locked(software.lock);
        std::vector<std::unique_ptr<VulkanSoftwareBuffer>>& freeList = software.freeList;
        for (auto buffer = freeList.begin(); buffer != freeList.end(); ++buffer) {
            uint64_t const bufferSize = (*buffer)->GetSize();
            // The first test also keeps the unsigned subtraction from wrapping. A request for
            // 10000 bytes accepts 10000 to 14096; a buffer of 14097 has 4097 to spare and is
            // passed over. The first fit wins, even when a later one is closer.
            if (bufferSize < size || bufferSize - size > 4096)
                continue;
            std::unique_ptr<VulkanSoftwareBuffer> reused = std::move(*buffer);
            // Keeps the rest in release order. The iterator is invalid afterwards, so the loop
            // must be left here.
            freeList.erase(buffer);
            return IssueSoftwareBuffer(size, std::move(reused));
        }
    }
    // The lock has ended with the block above, since a retry reclaims memory and CollectGarbage
    // takes the same lock.
    std::unique_ptr<VulkanSoftwareBuffer> created =
        groundsKeeper.CreateWithRetry([&] { return VulkanSoftwareBuffer::Create(device, size); });
    if (created == nullptr)
        return SoftHandle();
    ScopedLock const locked(software.lock);
    return IssueSoftwareBuffer(size, std::move(created));
}

// The lock covers the lookup, not the use of the pointer: the caller must keep a handle alive
// meanwhile, or RecycleGarbage may take the buffer out of the table.
VulkanHardwareBuffer* BufferManager::FindBufferForHandle(VertexHandle const& handle) const {
    ScopedLock const locked(bucketed.lock);
    return bucketed.vertex.Find(handle);
}

VulkanHardwareBuffer* BufferManager::FindBufferForHandle(UniformHandle const& handle) const {
    ScopedLock const locked(bucketed.lock);
    return bucketed.uniform.Find(handle);
}

VulkanHardwareBuffer* BufferManager::FindBufferForHandle(StorageBufferHandle const& handle) const {
    ScopedLock const locked(storage.lock);
    return storage.table.Find(handle);
}

VulkanSoftwareBuffer* BufferManager::FindBufferForHandle(SoftHandle const& handle) const {
    ScopedLock const locked(software.lock);
    return software.table.Find(handle);
}

VulkanAccelerationStructure* BufferManager::FindBufferForHandle(TLASHandle const& handle) const {
    ScopedLock const locked(accelerationStructures.lock);
    return accelerationStructures.tlas.Find(handle);
}

void BufferManager::RecycleGarbage() {
    {
        // This comes first so that buffers held only by a BLAS key lose their last handle in time
        // to be released further down in the same pass.
        ScopedLock const locked(accelerationStructures.lock);
        // Freeing a BLAS entry also lets go of the handles its key keeps.
        accelerationStructures.tlas.ReleaseUnreferenced([](std::unique_ptr<VulkanAccelerationStructure>) {});
        accelerationStructures.blas.ReleaseUnreferenced([](std::unique_ptr<VulkanAccelerationStructure>) {});
    }
    // The pools first, so that a buffer released below is not freed by this pass.
    stagingPool.RecycleGarbage();
    for (std::unique_ptr<HardwareBufferPool> const& pool : hardwarePools)
        pool->RecycleGarbage();
    {
        ScopedLock const locked(bucketed.lock);
        // A buffer above 64 MiB is not taken by its pool and is freed as the call returns.
        auto releaseTo = [](HardwareBufferPool& pool) {
            return [&pool](std::unique_ptr<VulkanHardwareBuffer> buffer) { pool.ReleaseBuffer(std::move(buffer)); };
        };
        // Each table is paired with the pool whose usage flags suit its buffers; a wrong index
        // would later hand out a buffer without the flags its user needs.
        bucketed.vertex.ReleaseUnreferenced(releaseTo(*hardwarePools[kVertexPool]));
        bucketed.index.ReleaseUnreferenced(releaseTo(*hardwarePools[kIndexPool]));
        bucketed.uniform.ReleaseUnreferenced(releaseTo(*hardwarePools[kUniformPool]));
        bucketed.buildInput.ReleaseUnreferenced(releaseTo(*hardwarePools[kStorageAndBuildInputPool]));
    }
    {
        ScopedLock const locked(storage.lock);
        storage.table.ReleaseUnreferenced(
            [this](std::unique_ptr<VulkanHardwareBuffer> buffer) { storage.freeList.push_back(std::move(buffer)); });
    }
    ScopedLock const locked(software.lock);
    software.table.ReleaseUnreferenced(
        [this](std::unique_ptr<VulkanSoftwareBuffer> buffer) { software.freeList.push_back(std::move(buffer)); });
}

// Reaches only buffers that are already cold: one whose handles are gone but which RecycleGarbage
// has not yet moved is still a table entry and stays.
void BufferManager::CollectGarbage() {
    stagingPool.CollectGarbage();
    for (std::unique_ptr<HardwareBufferPool> const& pool : hardwarePools)
        pool->CollectGarbage();
    {
        ScopedLock const locked(storage.lock);
        FreeAll(storage.freeList);
    }
    ScopedLock const locked(software.lock);
    FreeAll(software.freeList);
}

BufferManager::Stats BufferManager::GetStats() const {
    Stats stats;
    stagingPool.GetStats(stats.staging);
    {
        // RecycleGarbage holds this lock while it moves buffers to the pools, so reading hot and
        // cold under one hold counts none of them twice. The groups are read one after another, so
        // the whole is no single snapshot.
        ScopedLock const locked(bucketed.lock);
        AddHotBuffers(bucketed.vertex, stats.vertex);
        AddPoolColdBuffers(*hardwarePools[kVertexPool], stats.vertex);
        AddHotBuffers(bucketed.index, stats.index);
        AddPoolColdBuffers(*hardwarePools[kIndexPool], stats.index);
        AddHotBuffers(bucketed.uniform, stats.uniform);
        AddPoolColdBuffers(*hardwarePools[kUniformPool], stats.uniform);
        AddHotBuffers(bucketed.buildInput, stats.buildInput);
        AddPoolColdBuffers(*hardwarePools[kStorageAndBuildInputPool], stats.buildInput);
    }
    {
        ScopedLock const locked(storage.lock);
        AddHotBuffers(storage.table, stats.storage);
        AddColdBuffers(storage.freeList, stats.storage);
    }
    ScopedLock const locked(software.lock);
    AddHotBuffers(software.table, stats.software);
    AddColdBuffers(software.freeList, stats.software);
    return stats;
}

}  // namespace kesh
