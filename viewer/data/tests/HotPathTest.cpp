#include "viewer/data/HotPath.h"
#include "viewer/data/tests/ReadSnapshotTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::test {
namespace {

class HotPathTest : public ReadSnapshotTest {
protected:
    // Runs on the real task pool and waits for the result.
    std::shared_ptr<HotPath> Compute(ProfilerDataReader const& reader, int64_t s, int64_t e,
                                     std::vector<uint16_t> const& channels) {
        auto promise = HotPath::Create({Time(s), Time(e)}, reader, {channels.data(), channels.size()});
        EXPECT_TRUE(promise->done.WaitForTrigger(10'000));
        return promise->result.value_or(nullptr);
    }

    // The tree below a node as "name:time(children...)", times in ms, children in their order.
    static std::string Describe(HotPath const& hotPath, HotPath::Node const& node) {
        std::string text = std::string(hotPath.GetName(node)) + ":" + std::to_string(node.time / kMilli);
        if (node.children.empty())
            return text;
        text += "(";
        for (size_t i = 0; i < node.children.size(); ++i) {
            HotPath::Node const& child = hotPath.nodes[node.children[i]];
            EXPECT_EQ(child.parent, static_cast<int64_t>(&node - hotPath.nodes.data()));
            text += (i > 0 ? " " : "") + Describe(hotPath, child);
        }
        return text + ")";
    }
};

TEST_F(HotPathTest, MergesByNameClipsToTheSpanAndCountsRunningActivities) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddActivityChannel(2, "Idle", 0));
    ASSERT_TRUE(store->AddRecurringActivity(0, "main", 0x102030));
    int64_t const ms = kMilli;
    // main [100, 500]: work [100, 200] (leaf [120, 140]), work [250, 350] (leaf [300, 310]), io [400, 450]
    uint64_t main = StartRecurring(1, 100 * ms, 0);
    uint64_t work = Start(1, 100 * ms, "work");
    Activity(1, 120 * ms, 140 * ms, "leaf");
    Stop(1, work, 200 * ms);
    work = Start(1, 250 * ms, "work");
    Activity(1, 300 * ms, 310 * ms, "leaf");
    Stop(1, work, 350 * ms);
    Activity(1, 400 * ms, 450 * ms, "io");
    Stop(1, main, 500 * ms);
    // main [600, 900]: work [600, 800]
    main = StartRecurring(1, 600 * ms, 0);
    Activity(1, 600 * ms, 800 * ms, "work");
    Stop(1, main, 900 * ms);
    // Still running: main from 950, wait from 960.
    StartRecurring(1, 950 * ms, 0);
    Start(1, 960 * ms, "wait");
    ProfilerDataReader const reader = Build(Filter(0, kSecond, {1, 2}));

    // The span cuts the first work and its leaf: only [150, 200] and nothing of [120, 140].
    std::shared_ptr<HotPath> const hotPath = Compute(reader, 150 * ms, 1000 * ms, {1, 2, 3});
    ASSERT_NE(hotPath, nullptr);
    ASSERT_TRUE(hotPath->GetRoot(1).has_value());
    HotPath::Node const& root = hotPath->nodes[*hotPath->GetRoot(1)];
    EXPECT_EQ(Describe(*hotPath, root), ":850(main:700(work:350(leaf:10) io:50 wait:40))");
    EXPECT_EQ(hotPath->GetTotalNumChildren(root), 5u);
    HotPath::Node const& mainNode = hotPath->nodes[root.children.at(0)];
    EXPECT_EQ(std::vector<uint8_t>(mainNode.colour, mainNode.colour + 3),
              std::vector<uint8_t>(reader.liveRecurringActivities[0].colour, reader.liveRecurringActivities[0].colour + 3));

    // Channels without activities get a bare root; unrequested ones none.
    for (uint16_t channel : {2, 3}) {
        ASSERT_TRUE(hotPath->GetRoot(channel).has_value());
        EXPECT_EQ(Describe(*hotPath, hotPath->nodes[*hotPath->GetRoot(channel)]), ":850");
    }
    EXPECT_FALSE(hotPath->GetRoot(4).has_value());
    EXPECT_TRUE(Compute(reader, 0, kSecond, {})->roots.empty());

    // A zero-width span gives a root of no time and counts nothing.
    std::shared_ptr<HotPath> const empty = Compute(reader, 500 * ms, 500 * ms, {1});
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->nodes[*empty->GetRoot(1)].time, 0);
}

TEST_F(HotPathTest, SiblingsAreOrderedByTimeAtEveryLevel) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    int64_t const ms = kMilli;
    uint64_t const frame = Start(1, 0, "frame");
    Activity(1, 0, 10 * ms, "a");
    uint64_t const b = Start(1, 10 * ms, "b");
    Activity(1, 10 * ms, 11 * ms, "x");
    Activity(1, 11 * ms, 41 * ms, "y");
    Stop(1, b, 60 * ms);
    Activity(1, 60 * ms, 80 * ms, "c");
    Stop(1, frame, 100 * ms);
    Activity(1, 100 * ms, 300 * ms, "other");
    ProfilerDataReader const reader = Build(Filter(0, kSecond, {1}));
    std::shared_ptr<HotPath> const hotPath = Compute(reader, 0, kSecond, {1});
    ASSERT_NE(hotPath, nullptr);
    EXPECT_EQ(Describe(*hotPath, hotPath->nodes[*hotPath->GetRoot(1)]),
              ":1000(other:200 frame:100(b:50(y:30 x:1) c:20 a:10))");
}

// Activities that overlap without nesting, as an import stores them (the innermost first): a
// child counts towards its parent only for its part inside the parent, in the build in one
// part and in parts alike, so no node holds more than its parent.
TEST_F(HotPathTest, AChildReachingPastItsParentCountsOnlyInsideIt) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    int64_t const ms = kMilli;
    // first [0, 10] with second [5, 20] in it, and third [8, 18] in second.
    uint64_t const first = Start(1, 0, "first");
    uint64_t const second = Start(1, 5 * ms, "second");
    Activity(1, 8 * ms, 18 * ms, "third");
    Stop(1, second, 20 * ms);
    Stop(1, first, 10 * ms);
    // Then a nesting call of the same names, which merges in.
    uint64_t const again = Start(1, 30 * ms, "first");
    Activity(1, 31 * ms, 33 * ms, "second");
    Stop(1, again, 40 * ms);
    ProfilerDataReader const reader = Build(Filter(0, kSecond, {1}));
    std::vector<uint16_t> const channels = {1};
    for (uint64_t const perPart : {uint64_t{1}, UINT64_MAX}) {
        SCOPED_TRACE(perPart);
        std::shared_ptr<HotPath> const hotPath =
            HotPath::Build({Time(0), Time(kSecond)}, reader, {channels.data(), channels.size()}, perPart);
        ASSERT_NE(hotPath, nullptr);
        EXPECT_EQ(Describe(*hotPath, hotPath->nodes[*hotPath->GetRoot(1)]), ":1000(first:20(second:7(third:2)))");
    }
    // A span that ends inside the first call: second counts [5, 9], third [8, 9].
    std::shared_ptr<HotPath> const cut = Compute(reader, 0, 9 * ms, {1});
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(Describe(*cut, cut->nodes[*cut->GetRoot(1)]), ":9(first:9(second:4(third:1)))");
}

}  // namespace
}  // namespace kesh::test
