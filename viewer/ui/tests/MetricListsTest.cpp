/*
 * Checks how a counter list orders its entries: by name, ignoring case and comparing numbers by
 * value, with equal names kept in arrival order. Lists are compared through their entries' IDs,
 * since these also tell identical names apart. The bulk insertion is held to the result of single
 * insertions.
 */
#include "viewer/ui/MetricLists.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kesh {
namespace {

CounterList::Entry Counter(uint16_t id, char const* name) {
    return {id, name, juce::Colour(0xFF000000u | id)};
}

std::vector<uint16_t> IDs(CounterList const& list) {
    std::vector<uint16_t> ids;
    for (CounterList::Entry const& entry : list.entries)
        ids.push_back(entry.id);
    return ids;
}

TEST(MetricListsTest, InsertKeepsNaturalOrderAndArrivalOrderOfEqualNames) {
    CounterList list;
    for (CounterList::Entry const& entry : {Counter(1, "Thread 10"), Counter(2, "thread 2"), Counter(3, "Frame"),
                                            Counter(4, "frame"), Counter(5, "Alloc"), Counter(6, "Frame")})
        list.Insert(entry);
    // "Frame", "frame" and "Frame" rank equal: they stay in the order they came.
    EXPECT_EQ(IDs(list), (std::vector<uint16_t>{5, 3, 4, 6, 2, 1}));

    CounterList::EntrySorter const sorter;
    // The result is not a sign: 0 means the first ranks before the second, 1 after it, 2 that both
    // rank equal. As plain text "10" would come before "2".
    EXPECT_EQ(sorter.Compare(Counter(0, "thread 2"), Counter(0, "Thread 10")), 0);
    EXPECT_EQ(sorter.Compare(Counter(0, "Thread 10"), Counter(0, "thread 2")), 1);
    EXPECT_EQ(sorter.Compare(Counter(0, "CPU"), Counter(0, "cpu")), 2);
}

// The bulk insertion gives the very order of inserting one entry after another, also into
// a list that holds entries already.
TEST(MetricListsTest, InsertAllMatchesInsertingOneByOne) {
    std::mt19937 random(7);
    char const* const words[] = {"Thread", "thread", "GPU", "io", "Io ", "x"};
    std::vector<CounterList::Entry> first, second;
    for (uint16_t id = 0; id < 400; ++id) {
        // Six words times twelve numbers give at most 72 names, so batches of 150 and 250 entries
        // are both bound to contain ties.
        std::string const name = std::string(words[random() % 6]) + " " + std::to_string(random() % 12);
        (id < 150 ? first : second).push_back(Counter(id, name.c_str()));
    }
    CounterList oneByOne;
    for (CounterList::Entry const& entry : first)
        oneByOne.Insert(entry);
    CounterList bulk = oneByOne;
    for (CounterList::Entry const& entry : second)
        oneByOne.Insert(entry);
    bulk.InsertAll(second);
    EXPECT_EQ(IDs(bulk), IDs(oneByOne));
    EXPECT_TRUE(bulk == oneByOne);
}

}  // namespace
}  // namespace kesh
