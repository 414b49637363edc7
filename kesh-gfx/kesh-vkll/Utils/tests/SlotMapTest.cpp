/*
 * Pins down how SlotMap hands out, reuses and retires its keys, written as {slot index,
 * generation}. The values are unique_ptrs to Tracked objects, which log their destruction, so a
 * test sees both what a key finds and when a value dies. The fixture owns the log and the map.
 * Values lie densely in GetValues, apart from the slots, so an erase may move a value while its
 * key stays good.
 */
#include "kesh-gfx/kesh-vkll/Utils/SlotMap.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kesh {
namespace {

// Records its name in `destroyed` when it goes.
struct Tracked {
    Tracked(std::string n, std::vector<std::string>& log) : name(std::move(n)), destroyed(log) {}
    ~Tracked() { destroyed.push_back(name); }
    std::string name;
    // Held by reference: the log must outlive every Tracked that writes to it.
    std::vector<std::string>& destroyed;
};

using Map = SlotMap<std::unique_ptr<Tracked>, LogicalDeviceID>;

class SlotMapTest : public ::testing::Test {
protected:
    LogicalDeviceID Insert(std::string const& name) { return map.Insert(std::make_unique<Tracked>(name, destroyed)); }
    std::string NameAt(LogicalDeviceID key) const {
        // Find gives the Tracked itself, not the unique_ptr that owns it, and null for a key that
        // names nothing.
        Tracked const* found = map.Find(key);
        return found == nullptr ? "<none>" : found->name;
    }

    // Declared before the map, so it is destroyed after it: values still in the map write here as
    // they go.
    std::vector<std::string> destroyed;
    Map map;
};

TEST_F(SlotMapTest, AReusedSlotGetsTheNextGenerationAndTheOldKeyGoesStale) {
    LogicalDeviceID const first = Insert("a");
    EXPECT_EQ(first, (LogicalDeviceID{0, 1}));
    EXPECT_EQ(NameAt(first), "a");
    EXPECT_TRUE(map.Erase(first));
    EXPECT_EQ(destroyed, std::vector<std::string>{"a"});

    LogicalDeviceID const second = Insert("b");
    // The slot index is the same, and the generation alone tells the new key from the old one.
    EXPECT_EQ(second, (LogicalDeviceID{0, 2}));
    EXPECT_EQ(NameAt(first), "<none>");
    // Erasing with the stale key must leave "b", which now lives in that slot, untouched.
    EXPECT_FALSE(map.Erase(first));
    EXPECT_EQ(NameAt(second), "b");
    EXPECT_EQ(destroyed, std::vector<std::string>{"a"});
}

TEST_F(SlotMapTest, KeysThatNameNothingFindNothingAndEraseNothing) {
    LogicalDeviceID const live = Insert("a");
    // Slot 1, left free below, so that its key {1, 1} is tested before any reuse raises the
    // generation.
    LogicalDeviceID const freed = Insert("b");
    ASSERT_TRUE(map.Erase(freed));
    struct Case {
        char const* what;
        LogicalDeviceID key;
    };
    Case const cases[] = {{"null key", {0, 0}},
                          {"index past the slots", {7, 1}},
                          {"generation ahead", {live.index, 2}},
                          {"free slot with its last generation", freed}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(map.Find(c.key), nullptr);
        EXPECT_FALSE(map.Erase(c.key));
    }
    EXPECT_EQ(NameAt(live), "a");
    EXPECT_EQ(map.GetSize(), 1u);
}

TEST_F(SlotMapTest, ErasingMovesTheLastValueIntoTheHoleAndKeepsItFindable) {
    LogicalDeviceID const a = Insert("a");
    LogicalDeviceID const b = Insert("b");
    LogicalDeviceID const c = Insert("c");
    EXPECT_EQ(b, (LogicalDeviceID{1, 1}));
    ASSERT_TRUE(map.Erase(a));
    EXPECT_EQ(NameAt(b), "b");
    EXPECT_EQ(NameAt(c), "c");
    ASSERT_EQ(map.GetValues().size(), 2u);
    // The values were a, b, c; c, the last, filled a's place, which leaves c, b.
    EXPECT_EQ(map.GetValues()[0].value->name, "c");
    EXPECT_EQ(map.GetValues()[0].slotIndex, c.index);
    // Erasing the value that was moved must find it at its new position.
    ASSERT_TRUE(map.Erase(c));
    EXPECT_EQ(NameAt(b), "b");
    EXPECT_EQ(destroyed, (std::vector<std::string>{"a", "c"}));
}

TEST_F(SlotMapTest, ExtractHandsTheValueOutAndFreesTheSlotLikeErase) {
    LogicalDeviceID const a = Insert("a");
    LogicalDeviceID const b = Insert("b");
    std::unique_ptr<Tracked> taken = map.Extract(a);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->name, "a");
    // Extract moves ownership to the caller, so nothing is destroyed while `taken` lives.
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(map.Extract(a), nullptr);
    // b moved into the hole and keeps its key, which GetKey rebuilds from its entry.
    ASSERT_EQ(map.GetValues().size(), 1u);
    EXPECT_EQ(map.GetKey(map.GetValues()[0]), b);
    // Slot 0 comes back with generation 2, just as after an Erase.
    EXPECT_EQ(Insert("c"), (LogicalDeviceID{0, 2}));
}

TEST_F(SlotMapTest, FreeSlotsAreReusedFirstInFirstOut) {
    LogicalDeviceID const a = Insert("a");
    LogicalDeviceID const b = Insert("b");
    LogicalDeviceID const c = Insert("c");
    ASSERT_TRUE(map.Erase(a));
    ASSERT_TRUE(map.Erase(c));
    ASSERT_TRUE(map.Erase(b));
    // Freed in the order 0, 2, 1: reused in that order, each with its second generation.
    EXPECT_EQ(Insert("d"), (LogicalDeviceID{0, 2}));
    EXPECT_EQ(Insert("e"), (LogicalDeviceID{2, 2}));
    EXPECT_EQ(Insert("f"), (LogicalDeviceID{1, 2}));
    // The free list is empty again: a new slot.
    EXPECT_EQ(Insert("g"), (LogicalDeviceID{3, 1}));
    EXPECT_EQ(NameAt({2, 2}), "e");
}

TEST_F(SlotMapTest, ClearDestroysInDenseOrderAndStartsOver) {
    Insert("a");
    LogicalDeviceID const b = Insert("b");
    Insert("c");
    ASSERT_TRUE(map.Erase(b));  // c moves into b's place
    // Drops b's entry, so the log below holds just what Clear destroys.
    destroyed.clear();
    map.Clear();
    EXPECT_EQ(destroyed, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(map.GetSize(), 0u);
    // Generations start over as well: this is the key "a" had before, so a key kept across a Clear
    // can name a new value.
    EXPECT_EQ(Insert("d"), (LogicalDeviceID{0, 1}));
}

}  // namespace
}  // namespace kesh
