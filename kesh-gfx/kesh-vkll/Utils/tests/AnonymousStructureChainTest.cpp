/*
 * Tests how a structure chain stores, visits, links, removes and copies Vulkan structures. Two
 * orders run through the tests: visiting goes from the root through the buffer to the separately
 * held structures, while the pNext list starts at the root and then takes the others in reverse.
 * The helpers record each order as plain vectors, so one comparison checks content and sequence
 * together. Link writes pointers into the chain it is called on, so tests that go on using a chain
 * link a copy or link last.
 */
#include "kesh-gfx/kesh-vkll/Utils/AnonymousStructureChain.h"

#include "kesh-core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace kesh {
namespace {

using TestFeatureChain = AnonymousStructureChain<vk::PhysicalDeviceFeatures2>;

// A structure of N payload bytes under a made-up sType, so a few of them outgrow the
// inline buffer.
template <size_t N, uint32_t Type>
struct LargeStructure {
    // The same static member name as Vulkan-Hpp's own structures have, so the typed calls of the
    // chain accept this type too.
    static constexpr vk::StructureType structureType = static_cast<vk::StructureType>(Type);
    // The sType and pNext members must come first, in this order, to match the header that
    // vk::BaseInStructure reads.
    vk::StructureType sType = structureType;
    void* pNext = nullptr;
    uint8_t payload[N] = {};
};

// The byte offset of every visited structure from the root, in visit order.
template <typename T>
std::vector<ptrdiff_t> VisitOffsets(AnonymousStructureChain<T> const& chain) {
    // Offsets rather than addresses, so that chains in different memory can be compared. They mean
    // little for separately held structures, which lie outside the root's buffer.
    auto const* root = reinterpret_cast<uint8_t const*>(chain.template GetStruct<T>());
    std::vector<ptrdiff_t> offsets;
    chain.ForEach([&](vk::BaseInStructure const& s) { offsets.push_back(reinterpret_cast<uint8_t const*>(&s) - root); });
    return offsets;
}

std::vector<vk::StructureType> VisitChainTypes(TestFeatureChain const& chain) {
    std::vector<vk::StructureType> types;
    chain.ForEach([&](vk::BaseInStructure const& s) { types.push_back(s.sType); });
    return types;
}

// The sTypes along the linked list from the root to the null at its end.
std::vector<vk::StructureType> LinkedTypes(void const* root) {
    std::vector<vk::StructureType> types;
    for (auto const* s = static_cast<vk::BaseInStructure const*>(root); s != nullptr; s = s->pNext)
        types.push_back(s->sType);
    return types;
}

constexpr vk::StructureType kChainRoot = vk::StructureType::ePhysicalDeviceFeatures2;
constexpr vk::StructureType kChainVulkan12 = vk::StructureType::ePhysicalDeviceVulkan12Features;
constexpr vk::StructureType kChainSync2 = vk::StructureType::ePhysicalDeviceSynchronization2Features;
constexpr vk::StructureType kVulkan11 = vk::StructureType::ePhysicalDeviceVulkan11Features;

TEST(AnonymousStructureChainTest, NewChainHoldsOnlyItsRoot) {
    vk::PhysicalDeviceFeatures2 root;
    root.features.wideLines = true;
    TestFeatureChain chain(root);

    EXPECT_EQ(VisitChainTypes(chain), std::vector{kChainRoot});
    ASSERT_NE(chain.GetStruct<vk::PhysicalDeviceFeatures2>(), nullptr);
    EXPECT_TRUE(chain.GetStruct<vk::PhysicalDeviceFeatures2>()->features.wideLines);
    EXPECT_EQ(chain.GetStruct<vk::PhysicalDeviceVulkan12Features>(), nullptr);
    EXPECT_EQ(chain.GetBufferSize(), sizeof(vk::PhysicalDeviceFeatures2));
    // Linking a lone root leaves its pNext null.
    EXPECT_EQ(chain.Link()->pNext, nullptr);
}

TEST(AnonymousStructureChainTest, TypedStructuresLieBackToBackAndLinkInReverse) {
    // The literal offsets below rest on these sizes: 240, then 240 + 208 = 448, then 448 + 24 =
    // 472.
    static_assert(sizeof(vk::PhysicalDeviceFeatures2) == 240 && sizeof(vk::PhysicalDeviceVulkan12Features) == 208 &&
                  sizeof(vk::PhysicalDeviceSynchronization2Features) == 24);
    TestFeatureChain chain;
    ASSERT_TRUE(chain.AddStruct(vk::PhysicalDeviceVulkan12Features().setTimelineSemaphore(true)));
    ASSERT_TRUE(chain.AddStruct(vk::PhysicalDeviceSynchronization2Features().setSynchronization2(true)));

    EXPECT_EQ(VisitOffsets(chain), (std::vector<ptrdiff_t>{0, 240, 448}));
    EXPECT_EQ(chain.GetBufferSize(), 472u);
    EXPECT_EQ(VisitChainTypes(chain), (std::vector{kChainRoot, kChainVulkan12, kChainSync2}));
    EXPECT_EQ(chain.FindEntry(kChainVulkan12)->size, 208u);
    EXPECT_EQ(chain.FindEntry(kChainSync2)->size, 24u);
    EXPECT_TRUE(chain.GetStruct<vk::PhysicalDeviceVulkan12Features>()->timelineSemaphore);

    // Linking writes only pNext: the chain's own visit and lookups are unchanged.
    TestFeatureChain linked = chain;
    EXPECT_EQ(LinkedTypes(linked.Link()), (std::vector{kChainRoot, kChainSync2, kChainVulkan12}));
    EXPECT_TRUE(linked.GetStruct<vk::PhysicalDeviceSynchronization2Features>()->synchronization2);
    // The linked chain was a copy, so the original's root must still have a null pNext.
    EXPECT_EQ(chain.GetStruct<vk::PhysicalDeviceFeatures2>()->pNext, nullptr);
}

TEST(AnonymousStructureChainTest, SeparatelyHeldStructuresVisitLastAndLinkFirst) {
    TestFeatureChain chain;
    ASSERT_TRUE(chain.AddStruct(vk::PhysicalDeviceVulkan12Features()));
    vk::PhysicalDeviceSynchronization2Features const sync2(true);
    vk::PhysicalDeviceVulkan11Features const vulkan11;
    // The overload taking a pointer and a byte count holds the structure apart from the buffer,
    // even when its type is known here.
    ASSERT_TRUE(chain.AddStruct(&sync2, sizeof(sync2)));
    ASSERT_TRUE(chain.AddStruct(&vulkan11, sizeof(vulkan11)));

    EXPECT_EQ(VisitChainTypes(chain), (std::vector{kChainRoot, kChainVulkan12, kChainSync2, kVulkan11}));
    EXPECT_TRUE(chain.FindEntry(kChainSync2)->separatelyHeld);
    EXPECT_EQ(chain.FindEntry(kVulkan11)->size, sizeof(vulkan11));
    EXPECT_TRUE(chain.GetStruct<vk::PhysicalDeviceSynchronization2Features>()->synchronization2);
    // Held apart, they don't grow the buffer.
    EXPECT_EQ(chain.GetBufferSize(), 448u);
    // The reverse of the visit order behind the root: the structure added last is linked first.
    EXPECT_EQ(LinkedTypes(chain.Link()), (std::vector{kChainRoot, kVulkan11, kChainSync2, kChainVulkan12}));
}

TEST(AnonymousStructureChainTest, AddStructRefusesLinkedAndDuplicateStructures) {
    TestFeatureChain chain;
    ASSERT_TRUE(chain.AddStruct(vk::PhysicalDeviceSynchronization2Features()));
    vk::PhysicalDeviceVulkan12Features linked;
    // Any non-null pNext marks a structure as linked, and pointing at itself is enough. Its type
    // is not in the chain yet, so the refusal can only come from the pointer.
    linked.pNext = &linked;
    vk::PhysicalDeviceSynchronization2Features const duplicate(true);

    // Must exist before the refused calls, because it collects their messages.
    test::LogCapture log;
    EXPECT_FALSE(chain.AddStruct(linked));
    EXPECT_FALSE(chain.AddStruct(&linked, sizeof(linked)));
    EXPECT_FALSE(chain.AddStruct(duplicate));
    EXPECT_FALSE(chain.AddStruct(&duplicate, sizeof(duplicate)));
    // The root's own type counts as present too, so a second one is a duplicate.
    EXPECT_FALSE(chain.AddStruct(vk::PhysicalDeviceFeatures2()));

    std::string const linkedText = "Failed adding struct to chain, the structure is already part of a chain.";
    std::string const duplicateText = "Failed adding struct to chain, a structure with the same type is already present.";
    ASSERT_EQ(log.texts.size(), 5u);
    for (size_t i = 0; i < log.texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(log.texts[i].starts_with("AnonymousStructureChain.cpp(Ln."));
        // The first two refusals are about the pointer, the other three about the type.
        EXPECT_TRUE(log.texts[i].ends_with("): " + (i < 2 ? linkedText : duplicateText)));
        EXPECT_NE(log.prefixes[i].find("WARN: "), std::string::npos);
    }
    EXPECT_EQ(VisitChainTypes(chain), (std::vector{kChainRoot, kChainSync2}));
    // The refused duplicate had the flag set, so a false value here shows that the first structure
    // was not overwritten.
    EXPECT_FALSE(chain.GetStruct<vk::PhysicalDeviceSynchronization2Features>()->synchronization2);
    // Only the root and the one accepted structure take space: 240 + 24 = 264.
    EXPECT_EQ(chain.GetBufferSize(), 264u);
}

TEST(AnonymousStructureChainTest, RemovedStructureKeepsItsSlotForTheNextAdd) {
    TestFeatureChain chain;
    ASSERT_TRUE(chain.AddStruct(vk::PhysicalDeviceVulkan12Features()));
    ASSERT_TRUE(chain.AddStruct(vk::PhysicalDeviceSynchronization2Features()));
    ASSERT_TRUE(chain.RemoveStruct(kChainVulkan12));
    // A removed type no longer counts as present, so removing it twice fails.
    EXPECT_FALSE(chain.RemoveStruct(kChainVulkan12));

    EXPECT_EQ(VisitChainTypes(chain), (std::vector{kChainRoot, kChainSync2}));
    EXPECT_EQ(chain.GetStruct<vk::PhysicalDeviceVulkan12Features>(), nullptr);
    // The slot still sizes its neighbours.
    EXPECT_EQ(chain.FindEntry(kChainRoot)->size, 240u);

    // Added again from where it still lies, it comes back into its old slot.
    vk::PhysicalDeviceVulkan12Features* stale = chain.FindStruct<vk::PhysicalDeviceVulkan12Features>();
    // FindStruct still reaches a removed structure in its slot, where GetStruct above gave null.
    ASSERT_NE(stale, nullptr);
    stale->drawIndirectCount = true;
    // Source and destination are the same memory here, so the add must not clear the slot before
    // reading from it.
    ASSERT_TRUE(chain.AddStruct(*stale));
    // The same offsets and buffer size as before the removal: the slot was reused, not appended
    // to.
    EXPECT_EQ(VisitOffsets(chain), (std::vector<ptrdiff_t>{0, 240, 448}));
    EXPECT_EQ(chain.GetBufferSize(), 472u);
    EXPECT_TRUE(chain.GetStruct<vk::PhysicalDeviceVulkan12Features>()->drawIndirectCount);
}

TEST(AnonymousStructureChainTest, ChainPastInlineCapacityKeepsOffsetsAndCopiesByteForByte) {
    using Large1 = LargeStructure<3000, 1000990001>;
    using Large2 = LargeStructure<3000, 1000990002>;
    using Large3 = LargeStructure<3000, 1000990003>;
    TestFeatureChain chain;
    ASSERT_TRUE(chain.AddStruct(vk::PhysicalDeviceSynchronization2Features(true)));
    Large1 first;
    // The three marks sit at the last, first and middle payload byte, so a truncated or shifted
    // copy loses at least one.
    first.payload[2999] = 1;
    Large2 second;
    second.payload[0] = 2;
    Large3 third;
    third.payload[1500] = 3;
    ASSERT_TRUE(chain.AddStruct(first));
    ASSERT_TRUE(chain.AddStruct(second));
    // Taken while the buffer is still inline: 240 + 24 + 2 * 3016 = 6296 bytes. The third large
    // structure brings it to 9312.
    std::vector<ptrdiff_t> const inlineOffsets = VisitOffsets(chain);
    ASSERT_TRUE(chain.AddStruct(third));  // past 8192 bytes: the buffer moves to the heap

    ASSERT_GT(chain.GetBufferSize(), 8192u);
    std::vector<ptrdiff_t> const heapOffsets = VisitOffsets(chain);
    // The last offset belongs to the structure just added and has no counterpart from before the
    // move.
    EXPECT_EQ(std::vector<ptrdiff_t>(heapOffsets.begin(), heapOffsets.end() - 1), inlineOffsets);
    EXPECT_TRUE(chain.GetStruct<vk::PhysicalDeviceSynchronization2Features>()->synchronization2);
    EXPECT_EQ(chain.GetStruct<Large1>()->payload[2999], 1);
    EXPECT_EQ(chain.GetStruct<Large2>()->payload[0], 2);
    EXPECT_EQ(chain.GetStruct<Large3>()->payload[1500], 3);
    EXPECT_EQ(chain.FindEntry(Large2::structureType)->size, sizeof(Large2));

    // Adds a separately held structure, so that copying and moving are tested for both kinds of
    // storage.
    vk::PhysicalDeviceVulkan11Features const held(true);
    ASSERT_TRUE(chain.AddStruct(&held, sizeof(held)));
    TestFeatureChain const copy = chain;
    // The move takes from a second copy, which leaves `chain` intact as the reference for both
    // comparisons.
    TestFeatureChain source = chain;
    TestFeatureChain const moved = std::move(source);
    for (TestFeatureChain const* other : {&copy, &moved}) {
        std::vector<ptrdiff_t> const offsets = VisitOffsets(*other);
        // The separately held structure is visited last and has its own allocation, so its
        // distance from the root differs between chains and is left out.
        EXPECT_EQ(std::vector<ptrdiff_t>(offsets.begin(), offsets.end() - 1), heapOffsets);
        EXPECT_EQ(other->GetBufferSize(), chain.GetBufferSize());
        chain.ForEachEntry([&](TestFeatureChain::ConstEntry const& original) {
            SCOPED_TRACE(vk::to_string(original.structure->sType));
            std::optional<TestFeatureChain::ConstEntry> same = other->FindEntry(original.structure->sType);
            // A fatal assertion inside the lambda leaves only the lambda; the visit goes on with
            // the next entry.
            ASSERT_TRUE(same);
            // Equal addresses would mean that the two chains share storage.
            EXPECT_NE(same->structure, original.structure);
            // Fatal because the comparison below reads this many bytes from both structures.
            ASSERT_EQ(same->size, original.size);
            // Comparing the whole structure includes pNext, which works because none of these
            // chains has been linked.
            EXPECT_EQ(std::memcmp(same->structure, original.structure, original.size), 0);
        });
    }
}

TEST(AnonymousStructureChainTest, SmallChainCopyStaysInlineAndUnlinked) {
    TestFeatureChain chain;
    ASSERT_TRUE(chain.AddStruct(vk::PhysicalDeviceVulkan12Features().setScalarBlockLayout(true)));
    TestFeatureChain copy = chain;
    EXPECT_EQ(VisitOffsets(copy), (std::vector<ptrdiff_t>{0, 240}));
    EXPECT_TRUE(copy.GetStruct<vk::PhysicalDeviceVulkan12Features>()->scalarBlockLayout);

    // Linking the copy leaves the original unlinked, so it can be copied and linked again.
    copy.Link();
    EXPECT_EQ(chain.GetStruct<vk::PhysicalDeviceFeatures2>()->pNext, nullptr);
    // The temporary chain lives until the end of the full expression, so its links can still be
    // followed inside LinkedTypes.
    EXPECT_EQ(LinkedTypes(TestFeatureChain(chain).Link()), (std::vector{kChainRoot, kChainVulkan12}));
}

#ifndef NDEBUG
// Built only where assertions are active, as the expected stop comes from one.
TEST(AnonymousStructureChainDeathTest, LinkingALinkedChainStops) {
    TestFeatureChain chain;
    ASSERT_TRUE(chain.AddStruct(vk::PhysicalDeviceVulkan12Features()));
    chain.Link();
    // The death statement runs in a child process, so in this process the chain stays linked just
    // once.
    EXPECT_DEATH(chain.Link(), "link a fresh copy");
    // A copy of a linked chain still points into the original: linking it stops as well.
    TestFeatureChain copy = chain;
    EXPECT_DEATH(copy.Link(), "link a fresh copy");
}
#endif

}  // namespace
}  // namespace kesh
