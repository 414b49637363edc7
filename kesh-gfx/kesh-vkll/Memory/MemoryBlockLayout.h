#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace kesh {

// What a piece of memory holds: linear resources (buffers, linear images) and optimally
// tiled images must not share a page of the device's bufferImageGranularity.
enum class MemoryResourceKind : uint8_t { Linear, Optimal };

// The used and unused ranges of one block of device memory, placed first fit: the lowest
// offset that honours the alignment and keeps resources of the other kind off the pages
// next to it. Freed ranges merge with their unused neighbours. Plain bookkeeping, no
// Vulkan calls; the allocator holds its lock around every call.
class MemoryBlockLayout {
public:
    // VMA-style detailed statistics; the layout fills all but the block fields.
    struct Statistics {
        uint64_t blockCount = 0;
        uint64_t blockBytes = 0;
        uint64_t allocationCount = 0;
        uint64_t unusedRangeCount = 0;
        uint64_t allocationBytes = 0;
        uint64_t allocationSizeMin = UINT64_MAX;
        uint64_t allocationSizeMax = 0;
        uint64_t unusedRangeSizeMin = UINT64_MAX;
        uint64_t unusedRangeSizeMax = 0;

        // Adds the counts and bytes and widens the ranges.
        void Add(Statistics const& other);
    };

    // `granularity` is the device's bufferImageGranularity, a power of two (1: no rule).
    MemoryBlockLayout(uint64_t size, uint64_t granularity);

    // The offset of a new range of `size` bytes (not 0) at a multiple of `alignment` (a
    // power of two); none when no unused range can take it.
    std::optional<uint64_t> Allocate(uint64_t size, uint64_t alignment, MemoryResourceKind kind);
    // `offset` must be one that Allocate returned and not freed since.
    void Free(uint64_t offset);

    bool IsEmpty() const { return usedRanges.empty(); }
    uint64_t GetSize() const { return size; }
    uint64_t GetAllocatedBytes() const { return allocatedBytes; }
    // Adds this block's ranges to `into`.
    void AddStatistics(Statistics& into) const;

    struct UsedRange {
        uint64_t size;
        MemoryResourceKind kind;
    };
    // By offset; for checks of the layout.
    std::map<uint64_t, UsedRange> const& GetUsedRanges() const { return usedRanges; }
    std::map<uint64_t, uint64_t> const& GetUnusedRanges() const { return unusedRanges; }

private:
    // Whether the last byte of a range ending at `end` and a range starting at `start`
    // (start >= end) lie on one granularity page.
    bool OnSamePage(uint64_t end, uint64_t start) const;

    uint64_t size;
    uint64_t granularity;
    uint64_t allocatedBytes = 0;
    // Offset to size; unused ranges never touch each other.
    std::map<uint64_t, uint64_t> unusedRanges;
    std::map<uint64_t, UsedRange> usedRanges;
};

}  // namespace kesh
