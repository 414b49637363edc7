// The allocator's bookkeeping without a device: placement in one block, memory type choice
// and flush ranges.
#include "kesh-gfx/kesh-vkll/Memory/MemoryBlockLayout.h"

#include "kesh-gfx/kesh-vkll/Memory/VulkanMemoryAllocator.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kesh {
namespace {

using Kind = MemoryResourceKind;

// Checks that the used and unused ranges tile the block exactly, that unused ranges never
// touch, that every live range sits where it was placed at its alignment, and that no two
// neighbours of different kinds share a granularity page. Empty when sound, else what broke.
std::string CheckLayout(MemoryBlockLayout const& layout, uint64_t granularity,
                        std::map<uint64_t, uint64_t> const& alignments) {
    auto const& used = layout.GetUsedRanges();
    auto const& unused = layout.GetUnusedRanges();
    // Equal counts, together with the lookup of each used range further down, prove that the
    // layout's live ranges are the ones handed out: none lost, none extra.
    if (used.size() != alignments.size())
        return "the live ranges differ from those handed out";
    // Walks both lists at once with `offset` as the end of what is tiled so far. A sound layout
    // has, at that point, exactly one range from one of the lists starting there.
    auto nextUsed = used.begin();
    auto nextUnused = unused.begin();
    uint64_t offset = 0;
    uint64_t bytes = 0;
    bool previousUnused = false;
    // The last used range so far: its end and kind.
    std::optional<std::pair<uint64_t, MemoryResourceKind>> previous;
    while (nextUsed != used.end() || nextUnused != unused.end()) {
        if (nextUnused != unused.end() && nextUnused->first == offset) {
            if (previousUnused)
                return "unused ranges not merged at " + std::to_string(offset);
            // A range of length 0 would leave `offset` where it is and so hide at a used range's
            // start without opening a gap; it has to be refused by itself.
            if (nextUnused->second == 0)
                return "an empty unused range";
            offset += nextUnused->second;
            previousUnused = true;
            ++nextUnused;
            continue;
        }
        // No unused range starts here, so a used one must. If it starts later there is a gap, if
        // earlier it overlaps what came before.
        if (nextUsed == used.end() || nextUsed->first != offset)
            return "a gap or an overlap at " + std::to_string(offset);
        auto const alignment = alignments.find(offset);
        if (alignment == alignments.end() || offset % alignment->second != 0)
            return "misplaced or misaligned range at " + std::to_string(offset);
        // Compares the page of the last used byte with the page of this range's first. With pages
        // of 1024, a buffer ending at 100 has its last byte in page 0: an image at 200 is a fault,
        // one at 1024 isn't. Holes don't reset `previous`, since a hole within a page doesn't part
        // its neighbours. Neighbours are enough: two kinds sharing a page have a change of kind
        // somewhere between them.
        if (previous && previous->second != nextUsed->second.kind &&
            (previous->first - 1) / granularity == offset / granularity)
            return "a buffer and an optimal image share a page at " + std::to_string(offset);
        offset += nextUsed->second.size;
        bytes += nextUsed->second.size;
        // `offset` has already moved on, so this is the exclusive end, hence the - 1 in the page
        // check.
        previous = {offset, nextUsed->second.kind};
        previousUnused = false;
        ++nextUsed;
    }
    if (offset != layout.GetSize())
        return "the ranges end at " + std::to_string(offset);
    if (bytes != layout.GetAllocatedBytes())
        return "allocated bytes miscounted";
    return {};
}

TEST(MemoryBlockLayoutTest, RandomAllocationsAndFreesKeepAlignmentAndGranularity) {
    // At granularity 1 a page is a single byte and the kinds can't get in each other's way; the
    // larger values make the kind matter.
    for (uint64_t const granularity : {1ull, 64ull, 1024ull, 4096ull}) {
        SCOPED_TRACE("granularity " + std::to_string(granularity));
        std::mt19937_64 random(granularity);
        MemoryBlockLayout layout(1 << 20, granularity);
        std::map<uint64_t, uint64_t> alignments;  // live offset to its alignment
        int placed = 0;
        for (int step = 0; step < 3000; ++step) {
            // Two steps in three allocate, so the block tends to fill up and refusals are
            // exercised too.
            bool const allocate = alignments.empty() || random() % 3 != 0;
            if (allocate) {
                uint64_t const size = 1 + random() % (random() % 4 == 0 ? 40000 : 3000);
                // Powers of two from 1 to 4096, the largest granularity tried.
                uint64_t const alignment = uint64_t{1} << (random() % 13);
                Kind const kind = random() % 2 == 0 ? Kind::Linear : Kind::Optimal;
                std::optional<uint64_t> const offset = layout.Allocate(size, alignment, kind);
                // A refusal is legitimate in a full or fragmented block. It adds nothing to
                // `alignments`, so the check below also proves that a refused request left no
                // range behind.
                if (offset) {
                    // Fails when the offset is already live, that is, when one place was handed
                    // out twice.
                    ASSERT_TRUE(alignments.emplace(*offset, alignment).second);
                    ++placed;
                }
            } else {
                auto victim = alignments.begin();
                std::advance(victim, random() % alignments.size());
                // The layout goes first: erasing the entry invalidates `victim`, which holds the
                // offset.
                layout.Free(victim->first);
                alignments.erase(victim);
            }
            std::string const fault = CheckLayout(layout, granularity, alignments);
            ASSERT_EQ(fault, "") << "after step " << step;
        }
        // Keeps the test from passing emptily: a layout that refused everything would be sound at
        // every step.
        EXPECT_GT(placed, 1000);
        for (auto const& [offset, alignment] : alignments)
            layout.Free(offset);
        EXPECT_TRUE(layout.IsEmpty());
        // Whatever the order of frees before, the holes must have merged into one range over the
        // whole block.
        EXPECT_EQ(layout.GetUnusedRanges(), (std::map<uint64_t, uint64_t>{{0, 1 << 20}}));
    }
}

TEST(MemoryBlockLayoutTest, FirstFitReusesTheLowestHoleAndFreesMerge) {
    // Granularity 1 takes pages out of play, so the offsets below follow from size and alignment
    // alone.
    MemoryBlockLayout layout(1000, 1);
    EXPECT_EQ(layout.Allocate(100, 1, Kind::Linear), 0u);
    EXPECT_EQ(layout.Allocate(100, 1, Kind::Linear), 100u);
    EXPECT_EQ(layout.Allocate(100, 1, Kind::Linear), 200u);
    EXPECT_EQ(layout.Allocate(100, 1, Kind::Linear), 300u);
    layout.Free(100);
    layout.Free(300);
    // Too large for the hole at 100: the first hole that fits, at 300 (merged with the rest).
    EXPECT_EQ(layout.Allocate(150, 1, Kind::Linear), 300u);
    // The hole at 100 is tried first: 100 rounds up to 128 and 128 + 60 = 188 still lies below
    // 200. That leaves 28 bytes in front and 12 behind, both kept as holes.
    EXPECT_EQ(layout.Allocate(60, 32, Kind::Linear), 128u);
    EXPECT_EQ(layout.GetUnusedRanges(), (std::map<uint64_t, uint64_t>{{100, 28}, {188, 12}, {450, 550}}));
    // The holes hold 28 + 12 + 550 = 590 bytes together, but a range must be contiguous and the
    // largest hole has 550.
    EXPECT_EQ(layout.Allocate(551, 1, Kind::Linear), std::nullopt);

    // Freeing the range between two holes leaves one hole.
    layout.Free(128);
    EXPECT_EQ(layout.GetUnusedRanges(), (std::map<uint64_t, uint64_t>{{100, 100}, {450, 550}}));
    // These frees merge with a hole behind, then one in front, then holes on both sides: 0 to 200,
    // 0 to 300, and finally the whole block.
    layout.Free(0);
    layout.Free(200);
    layout.Free(300);
    EXPECT_EQ(layout.GetUnusedRanges(), (std::map<uint64_t, uint64_t>{{0, 1000}}));
    EXPECT_EQ(layout.GetAllocatedBytes(), 0u);

    MemoryBlockLayout::Statistics statistics;
    layout.AddStatistics(statistics);
    EXPECT_EQ(statistics.allocationCount, 0u);
    // An empty block counts as one unused range of its full size, not as none.
    EXPECT_EQ(statistics.unusedRangeCount, 1u);
    EXPECT_EQ(statistics.unusedRangeSizeMax, 1000u);
}

TEST(MemoryBlockLayoutTest, BuffersAndOptimalImagesKeepOffEachOthersPages) {
    MemoryBlockLayout layout(8192, 1024);
    EXPECT_EQ(layout.Allocate(100, 4, Kind::Linear), 0u);
    // An image after a buffer starts on the next page ...
    EXPECT_EQ(layout.Allocate(100, 4, Kind::Optimal), 1024u);
    // ... a buffer still fits in the first page's rest, the next image doesn't.
    EXPECT_EQ(layout.Allocate(100, 4, Kind::Linear), 100u);
    // From 200 the image would share page 0 with the buffer before it, and the next page is where
    // that hole ends. Behind the first image, at 1124, the neighbour is of its own kind.
    EXPECT_EQ(layout.Allocate(100, 4, Kind::Optimal), 1124u);
    // The first page's rest is free and still takes a buffer.
    EXPECT_EQ(layout.Allocate(824, 4, Kind::Linear), 200u);
    // A buffer right behind the images moves to the next page.
    EXPECT_EQ(layout.Allocate(10, 4, Kind::Linear), 2048u);
    // An image doesn't go into a hole whose next neighbour, a buffer, would share its last
    // page; the next hole, behind images, takes it.
    layout.Free(0);
    // At 0 the image would end at 50, in page 0, where a buffer starts at 100. At 1224 it ends at
    // 1274, in page 1, and the next buffer starts page 2 at 2048.
    EXPECT_EQ(layout.Allocate(50, 4, Kind::Optimal), 1224u);

    MemoryBlockLayout::Statistics statistics;
    layout.AddStatistics(statistics);
    // Live are the buffers at 100, 200 and 2048 and the images at 1024, 1124 and 1224; the freed
    // range at 0 no longer counts.
    EXPECT_EQ(statistics.allocationCount, 6u);
    EXPECT_EQ(statistics.allocationSizeMin, 10u);
    EXPECT_EQ(statistics.allocationSizeMax, 824u);
}

TEST(MemoryTypeRankTest, RequiredAllPreferredMostThenLowestIndex) {
    using Flag = vk::MemoryPropertyFlagBits;
    vk::PhysicalDeviceMemoryProperties properties;
    properties.memoryTypeCount = 4;
    properties.memoryTypes[0].propertyFlags = Flag::eDeviceLocal;
    properties.memoryTypes[1].propertyFlags = Flag::eHostVisible | Flag::eHostCoherent;
    properties.memoryTypes[2].propertyFlags = Flag::eHostVisible | Flag::eHostCached | Flag::eHostCoherent;
    properties.memoryTypes[3].propertyFlags = Flag::eDeviceLocal | Flag::eHostVisible | Flag::eHostCoherent;
    struct Case {
        char const* name;
        uint32_t typeBits;
        vk::MemoryPropertyFlags required;
        vk::MemoryPropertyFlags preferred;
        VulkanMemoryAllocator::MemoryTypeList expected;
    };
    // Types are sorted by how many preferred properties they have, ties by index. With two
    // preferred, type 3 has both and the others one each, so 3, 0, 1, 2. Mask 0xB is binary 1011
    // and drops type 2, the one with host-cached memory, so the list is empty.
    Case const cases[] = {
        {"device-local preferred", 0xF, {}, Flag::eDeviceLocal, {0, 3, 1, 2}},
        {"host-cached required", 0xF, Flag::eHostVisible | Flag::eHostCached, Flag::eDeviceLocal, {2}},
        {"coherent preferred", 0xF, Flag::eHostVisible, Flag::eHostCoherent, {1, 2, 3}},
        {"two preferred", 0xF, {}, Flag::eDeviceLocal | Flag::eHostVisible, {3, 0, 1, 2}},
        {"type excluded by the resource", 0xB, Flag::eHostCached, {}, {}},
        {"only the low types allowed", 0x3, {}, Flag::eHostVisible, {1, 0}},
        {"nothing has it", 0xF, Flag::eProtected, {}, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VulkanMemoryAllocator::RankMemoryTypes(properties, c.typeBits, c.required, c.preferred), c.expected);
    }
}

TEST(MemoryFlushTest, RangesWidenToAtomsWithinTheAllocationAndMemory) {
    struct Case {
        char const* name;
        uint64_t allocationOffset, allocationSize, offset, size, memorySize;
        uint64_t expectedOffset, expectedSize;
    };
    // With atoms of 64, bytes 60 to 70 of an allocation at 128 are 188 to 198 of the memory and
    // widen to 128 to 256. The request for 500 bytes from 90 is cut to 218 to 228 before widening,
    // giving 192 to 256; uncut it would reach 768, over other allocations. Memory of 250 bytes
    // ends inside an atom, so the range 192 to 256 is cut to 58 bytes.
    Case const cases[] = {
        {"whole allocation", 128, 100, 0, VK_WHOLE_SIZE, 1024, 128, 128},
        {"part inside one atom", 128, 100, 10, 20, 1024, 128, 64},
        {"part across atoms", 128, 100, 60, 10, 1024, 128, 128},
        {"clipped to the allocation", 128, 100, 90, 500, 1024, 192, 64},
        {"clipped to the memory", 200, 50, 0, VK_WHOLE_SIZE, 250, 192, 58},
        {"beyond the allocation", 128, 100, 100, 10, 1024, 128, 0},
        {"nothing", 128, 100, 0, 0, 1024, 128, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        VulkanMemoryAllocator::FlushRange const range = VulkanMemoryAllocator::ComputeFlushRange(
            c.allocationOffset, c.allocationSize, c.offset, c.size, 64, c.memorySize);
        EXPECT_EQ(range.size, c.expectedSize);
        // With size 0 nothing is flushed, and the offset is left unspecified.
        if (c.expectedSize != 0) {
            EXPECT_EQ(range.offset, c.expectedOffset);
        }
    }
}

}  // namespace
}  // namespace kesh
