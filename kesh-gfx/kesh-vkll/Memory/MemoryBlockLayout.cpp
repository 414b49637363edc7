/*
 * Divides a block of offsets into used and unused ranges, kept in two maps keyed by offset that
 * together cover the block without gaps or overlaps. Allocate cuts a piece from an unused range
 * and puts what is left on either side back as unused; Free returns the piece and joins it to its
 * unused neighbours. That joining means an unused range is bounded by used ranges or the block's
 * ends, so the page checks need to look at one neighbour on each side and no further.
 */
#include "kesh-gfx/kesh-vkll/Memory/MemoryBlockLayout.h"

#include <algorithm>
#include <cassert>
#include <iterator>

namespace kesh {

namespace {

// Rounds up by clearing the low bits, which works for powers of two alone: 300 at 256 gives 555 &
// ~255 = 512. A value close to the 64-bit limit wraps to a small one, which Allocate catches.
uint64_t AlignUpToPowerOfTwo(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

}  // namespace

MemoryBlockLayout::MemoryBlockLayout(uint64_t blockSize, uint64_t pageSize)
    : size(blockSize), granularity(std::max<uint64_t>(pageSize, 1)) {
    assert((granularity & (granularity - 1)) == 0 && "bufferImageGranularity is a power of two");
    if (size > 0)
        unusedRanges.emplace(0, size);
}

bool MemoryBlockLayout::OnSamePage(uint64_t end, uint64_t start) const {
    // `end` is exclusive, so the last byte is end - 1. With pages of 1024, a range ending at 1024
    // and one starting there are on different pages.
    uint64_t const mask = ~(granularity - 1);
    return ((end - 1) & mask) == (start & mask);
}

std::optional<uint64_t> MemoryBlockLayout::Allocate(uint64_t requested, uint64_t alignment, MemoryResourceKind kind) {
    assert(requested > 0 && alignment > 0 && (alignment & (alignment - 1)) == 0);
    for (auto unused = unusedRanges.begin(); unused != unusedRanges.end(); ++unused) {
        uint64_t const rangeStart = unused->first;
        uint64_t const rangeEnd = rangeStart + unused->second;
        if (unused->second < requested)
            continue;
        uint64_t start = AlignUpToPowerOfTwo(rangeStart, alignment);
        // The used ranges around this unused one: the one before ends at rangeStart, the one
        // after starts at rangeEnd (unused ranges never touch).
        auto const next = usedRanges.lower_bound(rangeEnd);
        if (granularity > 1 && next != usedRanges.begin()) {
            auto const previous = std::prev(next);
            uint64_t const previousEnd = previous->first + previous->second.size;
            // Moves the start to the next page when the range before holds the other kind: with
            // pages of 1024, previous end 1500 and start 1536 give 2048. The alignment still
            // holds, because both values are powers of two.
            if (previous->second.kind != kind && previousEnd <= start && OnSamePage(previousEnd, start))
                start = AlignUpToPowerOfTwo(start, granularity);
        }
        // The first test catches a wrapped round-up; the second keeps the subtraction from going
        // below zero.
        if (start < rangeStart || start > rangeEnd || rangeEnd - start < requested)
            continue;
        uint64_t const end = start + requested;
        // Starting later would only bring the end closer to the next range, so the whole unused
        // range is passed over.
        if (granularity > 1 && next != usedRanges.end() && next->second.kind != kind && OnSamePage(end, next->first))
            continue;

        // Erased first because the leftover in front has the same key, and emplace would not
        // replace an existing entry.
        unusedRanges.erase(unused);
        if (start > rangeStart)
            unusedRanges.emplace(rangeStart, start - rangeStart);
        if (end < rangeEnd)
            unusedRanges.emplace(end, rangeEnd - end);
        usedRanges.emplace(start, UsedRange{requested, kind});
        allocatedBytes += requested;
        return start;
    }
    return std::nullopt;
}

void MemoryBlockLayout::Free(uint64_t offset) {
    auto const used = usedRanges.find(offset);
    assert(used != usedRanges.end() && "freeing a range that was not allocated");
    uint64_t start = offset;
    uint64_t end = offset + used->second.size;
    allocatedBytes -= used->second.size;
    usedRanges.erase(used);

    // The freed offset was used, so `next` lies past it. Erasing `previous` leaves `next` valid,
    // as map erasure affects only the erased element. Freeing 100 to 200 between unused 0 to 100
    // and 200 to 300 leaves one range, 0 to 300.
    auto next = unusedRanges.lower_bound(start);
    if (next != unusedRanges.begin()) {
        auto const previous = std::prev(next);
        if (previous->first + previous->second == start) {
            start = previous->first;
            unusedRanges.erase(previous);
        }
    }
    if (next != unusedRanges.end() && next->first == end) {
        end += next->second;
        unusedRanges.erase(next);
    }
    unusedRanges.emplace(start, end - start);
}

void MemoryBlockLayout::Statistics::Add(Statistics const& other) {
    blockCount += other.blockCount;
    blockBytes += other.blockBytes;
    allocationCount += other.allocationCount;
    unusedRangeCount += other.unusedRangeCount;
    allocationBytes += other.allocationBytes;
    // An empty side holds UINT64_MAX as its minimum and 0 as its maximum, so it never changes the
    // result.
    allocationSizeMin = std::min(allocationSizeMin, other.allocationSizeMin);
    allocationSizeMax = std::max(allocationSizeMax, other.allocationSizeMax);
    unusedRangeSizeMin = std::min(unusedRangeSizeMin, other.unusedRangeSizeMin);
    unusedRangeSizeMax = std::max(unusedRangeSizeMax, other.unusedRangeSizeMax);
}

void MemoryBlockLayout::AddStatistics(Statistics& into) const {
    for (auto const& [offset, used] : usedRanges) {
        ++into.allocationCount;
        into.allocationBytes += used.size;
        into.allocationSizeMin = std::min(into.allocationSizeMin, used.size);
        into.allocationSizeMax = std::max(into.allocationSizeMax, used.size);
    }
    for (auto const& [offset, unusedSize] : unusedRanges) {
        ++into.unusedRangeCount;
        into.unusedRangeSizeMin = std::min(into.unusedRangeSizeMin, unusedSize);
        into.unusedRangeSizeMax = std::max(into.unusedRangeSizeMax, unusedSize);
    }
}

}  // namespace kesh
