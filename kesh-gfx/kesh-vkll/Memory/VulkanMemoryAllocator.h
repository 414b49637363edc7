#pragma once

#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-gfx/kesh-vkll/Memory/MemoryBlockLayout.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kesh {

class VulkanLogicalDevice;
struct MemoryBlock;
struct VulkanDeviceRequirements;

// A range of device memory handed out by the allocator: the memory type, the memory
// object, where the range starts in it and how long it is, and where it is mapped (null
// for memory the host can't see). Filled by the allocator, given back to it to free.
struct VulkanMemoryAllocation {
    uint32_t memoryType = 0;
    vk::DeviceMemory memory;
    uint64_t offset = 0;
    uint64_t size = 0;
    void* mappedData = nullptr;
    // The allocator's own: the block the range lies in.
    MemoryBlock* block = nullptr;

    bool IsValid() const { return block != nullptr; }
};

// What buffers and images keep of their memory.
struct VulkanMemoryRecord {
    vk::DeviceMemory memory;
    uint64_t size = 0;
    bool hostCoherent = false;
};

// Where a resource wants its memory: every required property, as many preferred ones as a
// type offers, within `memoryTypeBits` (0: any type the resource allows).
struct VulkanAllocationRequest {
    vk::MemoryPropertyFlags requiredFlags;
    vk::MemoryPropertyFlags preferredFlags;
    uint32_t memoryTypeBits = 0;
};

// The device-memory allocator of one logical device, made by the device as it opens and
// destroyed first when it closes. It sub-allocates 64 MiB blocks per memory type, first
// fit, keeping buffers and optimal images apart by the device's bufferImageGranularity;
// requests above half a block, or that the driver prefers dedicated, get memory of their
// own. A block that becomes empty is freed unless it is the type's only empty one.
// Host-visible memory is mapped once, for its whole life. One lock guards it all: any
// thread.
class VulkanMemoryAllocator {
public:
    // Allocator creation flags, with the values the allocation library gives them.
    static constexpr uint32_t kMemoryBudgetFlag = 0x8;
    static constexpr uint32_t kBufferDeviceAddressFlag = 0x20;
    static constexpr uint64_t kBlockSize = 64ull << 20;

    using MemoryTypeList = boost::container::small_vector<uint32_t, VK_MAX_MEMORY_TYPES>;

    // Per memory type and heap, and in total.
    struct Statistics {
        std::array<MemoryBlockLayout::Statistics, VK_MAX_MEMORY_TYPES> memoryType;
        std::array<MemoryBlockLayout::Statistics, VK_MAX_MEMORY_HEAPS> memoryHeap;
        MemoryBlockLayout::Statistics total;
    };

    struct HeapBudget {
        uint64_t blockBytes = 0;
        uint64_t allocationBytes = 0;
        // From "VK_EXT_memory_budget" when it is enabled; otherwise the block bytes and 80 %
        // of the heap.
        uint64_t usage = 0;
        uint64_t budget = 0;
    };

    // Logged under "Creating VulkanMemoryAllocator". Empty on failure.
    static std::unique_ptr<VulkanMemoryAllocator> Create(VulkanLogicalDevice const& device);

    // kMemoryBudgetFlag when "VK_EXT_memory_budget" is required or desired (the device's
    // requirements are stripped, so desired means enabled); kBufferDeviceAddressFlag when
    // the Vulkan 1.2 `bufferDeviceAddress` is enabled. Never any other flag.
    static uint32_t ComputeCreateFlags(VulkanDeviceRequirements const& requirements);

    // The types allowed by `typeBits` that have every required property, those with more
    // of the preferred properties first, then by index.
    static MemoryTypeList RankMemoryTypes(vk::PhysicalDeviceMemoryProperties const& properties, uint32_t typeBits,
                                          vk::MemoryPropertyFlags required, vk::MemoryPropertyFlags preferred);

    struct FlushRange {
        uint64_t offset;
        uint64_t size;
    };
    // The range of the memory object that Flush hands to the driver for `size` bytes (or
    // VK_WHOLE_SIZE) from `offset` within an allocation at `allocationOffset`: widened to
    // whole atoms, clipped to the allocation's end before widening and to the memory
    // object's end after. Size 0 when there is nothing to flush.
    static FlushRange ComputeFlushRange(uint64_t allocationOffset, uint64_t allocationSize, uint64_t offset,
                                        uint64_t size, uint64_t atomSize, uint64_t memorySize);

    // Every allocation must have been freed.
    ~VulkanMemoryAllocator();
    VulkanMemoryAllocator(VulkanMemoryAllocator const&) = delete;
    VulkanMemoryAllocator& operator=(VulkanMemoryAllocator const&) = delete;

    // Memory for `requirements` from the best type that can give it, trying the next type
    // when one can't. ErrorInitializationFailed for a size of 0, ErrorFeatureNotPresent when
    // no type fits the request, else the driver's last error; `allocation` is left empty
    // then. `dedicated` gives the range memory of its own, bound to `buffer` or `image`
    // when one is given.
    vk::Result Allocate(vk::MemoryRequirements const& requirements, VulkanAllocationRequest const& request,
                        MemoryResourceKind kind, bool dedicated, VulkanMemoryAllocation& allocation,
                        vk::Buffer buffer = {}, vk::Image image = {});
    // Frees the range and empties `allocation`; nothing for an empty one.
    void Free(VulkanMemoryAllocation& allocation);

    // Creates the buffer and binds it to new memory. ErrorInitializationFailed for a size of
    // 0; on any failure nothing is left and the result is the cause.
    vk::Result CreateBuffer(vk::BufferCreateInfo const& info, VulkanAllocationRequest const& request,
                            vk::Buffer& buffer, VulkanMemoryAllocation& allocation);
    // Destroys the buffer, then frees its memory; either may be empty.
    void DestroyBuffer(vk::Buffer buffer, VulkanMemoryAllocation& allocation);
    // The same for an image; ErrorInitializationFailed for an extent, level or layer count
    // of 0.
    vk::Result CreateImage(vk::ImageCreateInfo const& info, VulkanAllocationRequest const& request, vk::Image& image,
                           VulkanMemoryAllocation& allocation);
    void DestroyImage(vk::Image image, VulkanMemoryAllocation& allocation);

    // Makes host writes to `size` bytes from `offset` within the allocation visible to the
    // device (VK_WHOLE_SIZE: to its end), widened to whole nonCoherentAtomSize units; nothing
    // for coherent memory.
    vk::Result Flush(VulkanMemoryAllocation const& allocation, uint64_t offset, uint64_t size) const;
    // Makes device writes to the same range visible to the host before it reads them, over
    // the same whole atoms; nothing for coherent memory.
    vk::Result Invalidate(VulkanMemoryAllocation const& allocation, uint64_t offset, uint64_t size) const;
    // Flush calls on valid allocations since creation and the bytes they asked for (before
    // widening, coherent memory included), so that tests can see what uploads flushed.
    struct FlushCounts {
        uint64_t calls = 0;
        uint64_t bytes = 0;
    };
    FlushCounts GetFlushCounts() const { return {flushCalls.load(), flushBytes.load()}; }

    VulkanMemoryRecord DescribeMemory(VulkanMemoryAllocation const& allocation) const;
    bool IsHostCoherent(uint32_t memoryType) const;
    // The atom-widened range of the memory object that Flush and Invalidate hand to the driver;
    // none for coherent memory or nothing to do.
    std::optional<vk::MappedMemoryRange> GetNonCoherentRange(VulkanMemoryAllocation const& allocation, uint64_t offset,
                                                             uint64_t size) const;
    Statistics CalculateStatistics() const;
    // One entry per memory heap of the device.
    std::vector<HeapBudget> GetHeapBudgets() const;
    uint32_t GetCreateFlags() const { return createFlags; }

    // For tests: the next `count` allocations fail with ErrorOutOfDeviceMemory before any
    // memory type is tried, as when the device runs out.
    void RefuseNextAllocations(uint32_t count) { refusalsLeft.store(count); }

private:
    VulkanMemoryAllocator(VulkanLogicalDevice const& device, uint32_t flags);

    // Under the lock.
    vk::Result AllocateOfType(uint32_t type, vk::MemoryRequirements const& requirements, MemoryResourceKind kind,
                              bool dedicated, VulkanMemoryAllocation& allocation, vk::Buffer buffer, vk::Image image);
    // Memory of `size` bytes, mapped when the host can see it; dedicated memory is bound to
    // `buffer` or `image` when one is given.
    vk::Result CreateBlock(uint32_t type, uint64_t size, bool dedicated, vk::Buffer buffer, vk::Image image,
                           std::unique_ptr<MemoryBlock>& block);
    void DestroyBlock(MemoryBlock& block);
    void Fill(VulkanMemoryAllocation& allocation, MemoryBlock& block, uint64_t offset, uint64_t size) const;

    VulkanLogicalDevice const& device;
    uint32_t createFlags;
    vk::PhysicalDeviceMemoryProperties memoryProperties;
    uint64_t granularity;
    uint64_t nonCoherentAtomSize;
    CriticalSection lock;
    std::atomic<uint32_t> refusalsLeft{0};
    mutable std::atomic<uint64_t> flushCalls{0};
    mutable std::atomic<uint64_t> flushBytes{0};
    // Per memory type, in creation order; dedicated memory is a block of one range.
    std::array<std::vector<std::unique_ptr<MemoryBlock>>, VK_MAX_MEMORY_TYPES> blocks;
};

}  // namespace kesh
