#include "viewer/data/HotPath.h"
#include "viewer/data/tests/HotPathReference.h"
#include "viewer/data/tests/ReadSnapshotTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <string>
#include <vector>

namespace kesh::test {
namespace {

// Stores of a few thousand activities, each analysed over several spans, both ways.
class HotPathEquivalenceTest : public ReadSnapshotTest {
protected:
    uint32_t Random(uint32_t below) {
        random = random * 1103515245u + 12345u;
        return (random >> 16) % below;
    }

    // A tree of nested activities from `start`, `width` ns wide; names come from `nameOf`
    // (level, draw). Every fifth activity is a recurring one where the store has any.
    template <typename NameOf>
    void Tree(uint16_t channel, int level, int64_t start, int64_t width, int maxDepth, NameOf const& nameOf) {
        uint32_t const draw = Random(1000);
        std::string const name = nameOf(level, draw);
        bool const recurring = recurringCount > 0 && draw % 5 == 0;
        uint64_t const id = nextActivity++;
        if (recurring) {
            EXPECT_TRUE(store->ActivityStarted(channel, id, Time(start), draw % recurringCount));
        } else {
            // Names come with colours of their own now and then: a node keeps the first.
            uint32_t const colour = draw % 3 == 0 ? 0x010203u * (draw % 7 + 1) : 0;
            EXPECT_TRUE(store->ActivityStarted(channel, id, Time(start), name, colour));
        }
        if (level + 1 < maxDepth) {
            int const children = static_cast<int>(Random(4));
            int64_t const step = width / (children + 1);
            for (int child = 0; child < children; ++child)
                Tree(channel, level + 1, start + child * step + 1, step - 2, maxDepth, nameOf);
        }
        Stop(channel, id, start + width);
    }

    // A tree per `every` ns on each channel, over `seconds` seconds; a few cross a second.
    template <typename NameOf>
    void Fill(std::vector<uint16_t> const& channels, int64_t seconds, int64_t every, int maxDepth,
              NameOf const& nameOf) {
        for (uint16_t channel : channels)
            ASSERT_TRUE(store->AddActivityChannel(channel, "Channel " + std::to_string(channel), 0));
        for (int64_t start = 0; start + every <= seconds * kSecond; start += every) {
            for (uint16_t channel : channels)
                Tree(channel, 0, start + channel, (Random(3) == 0 ? 3 : 1) * every - 10 - channel, maxDepth, nameOf);
        }
    }

    void AddRecurring(uint32_t count) {
        for (uint32_t id = 0; id < count; ++id)
            ASSERT_TRUE(store->AddRecurringActivity(id, "Recurring " + std::to_string(id % 7), 0));
        recurringCount = count;
    }

    // The subtree as text: name, colour and time of each node, children in the order of
    // their time and then of their text, since siblings of equal time have no set order.
    template <typename Path, typename NodeType>
    static std::string Canonical(Path const& path, NodeType const& node) {
        std::string text = std::string(path.GetName(node)) + "#" + std::to_string(node.colour[0]) + "." +
                           std::to_string(node.colour[1]) + "." + std::to_string(node.colour[2]) + ":" +
                           std::to_string(node.time);
        std::vector<std::pair<int64_t, std::string>> children;
        for (uint64_t child : node.children) {
            EXPECT_EQ(path.nodes[child].parent, static_cast<int64_t>(&node - path.nodes.data()));
            children.emplace_back(-path.nodes[child].time, Canonical(path, path.nodes[child]));
        }
        std::sort(children.begin(), children.end());
        text += "(";
        for (auto const& [negativeTime, child] : children)
            text += child + ",";
        return text + ")";
    }

    // Both ways over each span agree node for node, and the new one orders every node's
    // children by time.
    void ExpectSameTrees(std::vector<uint16_t> const& channels, std::vector<std::pair<int64_t, int64_t>> const& spans) {
        DataVisibilityFilter filter = Filter(0, 10 * kSecond, {});
        filter.activityChannels.assign(channels.begin(), channels.end());
        ProfilerDataReader const reader = Build(filter);
        for (auto const& [s, e] : spans) {
            SCOPED_TRACE(std::to_string(s) + " to " + std::to_string(e));
            Timespan const span{Time(s), Time(e)};
            HotPathReference const reference(span, reader, {channels.data(), channels.size()});
            std::shared_ptr<HotPath> const built = HotPath::Build(span, reader, {channels.data(), channels.size()});
            ASSERT_EQ(built->roots.size(), reference.roots.size());
            EXPECT_EQ(built->nodes.size(), reference.nodes.size() - reference.freeList.size());
            if (s == 0) {
                EXPECT_GT(built->nodes.size(), 100u) << "the whole store makes a sizeable tree";
            }
            for (auto const& [channel, root] : reference.roots) {
                ASSERT_TRUE(built->GetRoot(channel).has_value());
                HotPath::Node const& builtRoot = built->nodes[*built->GetRoot(channel)];
                EXPECT_EQ(Canonical(*built, builtRoot), Canonical(reference, reference.nodes[root]));
            }
            for (HotPath::Node const& node : built->nodes) {
                EXPECT_TRUE(std::is_sorted(node.children.begin(), node.children.end(), [&](uint64_t a, uint64_t b) {
                    return built->nodes[a].time > built->nodes[b].time;
                }));
            }
        }
    }

    // Built in parts of every size, from one outermost activity up, the hot path is the one
    // built in one part node for node: the same numbers, names, colours, times, parents and
    // order of children.
    void ExpectSameTreesInParts(std::vector<uint16_t> const& channels,
                                std::vector<std::pair<int64_t, int64_t>> const& spans) {
        DataVisibilityFilter filter = Filter(0, 10 * kSecond, {});
        filter.activityChannels.assign(channels.begin(), channels.end());
        ProfilerDataReader const reader = Build(filter);
        ArrayProxy<uint16_t const> const list{channels.data(), channels.size()};
        for (auto const& [s, e] : spans) {
            Timespan const span{Time(s), Time(e)};
            std::shared_ptr<HotPath> const whole = HotPath::Build(span, reader, list, UINT64_MAX);
            for (uint64_t const perPart : {1, 2, 7, 100, 1000}) {
                SCOPED_TRACE(std::to_string(s) + " to " + std::to_string(e) + " in parts of " + std::to_string(perPart));
                std::shared_ptr<HotPath> const parts = HotPath::Build(span, reader, list, perPart);
                EXPECT_EQ(parts->roots, whole->roots);
                ASSERT_EQ(parts->nodes.size(), whole->nodes.size());
                for (size_t i = 0; i < whole->nodes.size(); ++i) {
                    HotPath::Node const& a = parts->nodes[i];
                    HotPath::Node const& b = whole->nodes[i];
                    ASSERT_EQ(std::tie(a.name, a.colour[0], a.colour[1], a.colour[2], a.time, a.parent),
                              std::tie(b.name, b.colour[0], b.colour[1], b.colour[2], b.time, b.parent))
                        << "node " << i;
                    ASSERT_TRUE(std::equal(a.children.begin(), a.children.end(), b.children.begin(), b.children.end()))
                        << "children of node " << i;
                }
            }
        }
    }

    uint32_t random = 12345;
    uint32_t recurringCount = 0;
};

std::vector<std::pair<int64_t, int64_t>> const kSpans = {
    {0, 10 * kSecond}, {1'234'567'891, 3'500'000'000}, {2 * kSecond + 17, 2 * kSecond + 900'000}, {9 * kSecond, 20 * kSecond}};

TEST_F(HotPathEquivalenceTest, RandomNames) {
    AddRecurring(40);
    Fill({1, 2, 3}, 2, 6'000'000, 6, [](int, uint32_t draw) { return "Function " + std::to_string(draw % 60); });
    ExpectSameTrees({1, 2, 3, 2, 9}, kSpans);
    // Names met again in later parts, at every depth and nested in themselves; a channel
    // listed twice, and one with nothing in it: no part at all.
    ExpectSameTreesInParts({1, 2, 3, 2, 9}, kSpans);
}

TEST_F(HotPathEquivalenceTest, NamesRepeatedPerLevel) {
    // Three names per level, the same under every parent, and empty names among them.
    Fill({1, 2}, 2, 3'000'000, 7, [](int level, uint32_t draw) {
        return draw % 9 == 0 ? std::string() : "Level " + std::to_string(level) + "." + std::to_string(draw % 3);
    });
    ExpectSameTrees({1, 2}, kSpans);
    ExpectSameTreesInParts({1, 2}, kSpans);
}

TEST_F(HotPathEquivalenceTest, RunningActivitiesAndOddNesting) {
    AddRecurring(10);
    Fill({1, 2}, 2, 5'000'000, 5, [](int, uint32_t draw) { return "Call " + std::to_string(draw % 20); });
    // The trees above end by 2.1 s. A parent stopped before its child: the child, at level 1,
    // completes after it and waits for a parent that never comes.
    uint64_t const parent = Start(1, 3 * kSecond + 100, "parent");
    uint64_t const child = Start(1, 3 * kSecond + 200, "child");
    Stop(1, parent, 3 * kSecond + 300);
    Stop(1, child, 3 * kSecond + 400);
    Activity(2, 3 * kSecond + 500, 3 * kSecond + 600, "Call 1");
    // The same on channel 3 with nothing after it: the child's stack entry is still waiting
    // when the channel ends and becomes a nameless node, kept apart from a nameless activity.
    ASSERT_TRUE(store->AddActivityChannel(3, "Channel 3", 0));
    Activity(3, 3 * kSecond + 100, 3 * kSecond + 200, "");
    uint64_t const outer = Start(3, 3 * kSecond + 300, "outer");
    uint64_t const inner = Start(3, 3 * kSecond + 400, "inner");
    Stop(3, outer, 3 * kSecond + 500);
    Stop(3, inner, 3 * kSecond + 600);
    // Still running: nested stacks on both channels, one level skipped on channel 2.
    for (uint16_t channel : {1, 2}) {
        StartRecurring(channel, 3 * kSecond + 1000, 3);
        Start(channel, 3 * kSecond + 2000, "Call 4");
        Activity(channel, 3 * kSecond + 3000, 3 * kSecond + 4000, "Call 5");
        Start(channel, 3 * kSecond + 5000, "Call 5");
    }
    uint64_t const skipped = Start(2, 3 * kSecond + 6000, "skipped");
    Start(2, 3 * kSecond + 7000, "Call 6");
    Stop(2, skipped, 3 * kSecond + 8000);
    std::vector<std::pair<int64_t, int64_t>> const spans = {
        {0, 10 * kSecond}, {kSecond + 500'000'000, 3 * kSecond + 4500}, {3 * kSecond + 6500, 4 * kSecond}};
    ExpectSameTrees({1, 2, 3}, spans);
    // Stacks still waiting at a channel's end in its last part, where the root already has
    // a nameless child from an earlier part, and one that never fills in the middle of a
    // channel, which the build in parts leaves to the serial one.
    ExpectSameTreesInParts({3}, spans);
    ExpectSameTreesInParts({1, 2, 3}, spans);
}

TEST_F(HotPathEquivalenceTest, SegmentsMeetOnlyWhereNothingCrosses) {
    // Outermost activities in each of four seconds, with activities of no length at the
    // starts of the second and third, stored last; one that crosses into the fourth second;
    // and one still running from the middle of the fourth.
    ASSERT_TRUE(store->AddActivityChannel(1, "Channel 1", 0));
    for (int64_t second = 0; second < 4; ++second) {
        for (int64_t i = 0; i < 6; ++i) {
            int64_t const start = second * kSecond + i * 100'000'000 + 1000;
            uint64_t const outer = Start(1, start, i % 2 == 0 ? "Even" : "Odd");
            Activity(1, start + 1000, start + 2000 + i, "Inner");
            Stop(1, outer, start + 50'000'000);
        }
    }
    Activity(1, 3 * kSecond - 1000, 3 * kSecond + 1000, "Across");
    Activity(1, kSecond, kSecond, "Instant");
    Activity(1, 2 * kSecond, 2 * kSecond, "Instant");
    Start(1, 3 * kSecond + 700'000'000, "Running");
    ExpectSameTreesInParts({1}, {{0, 10 * kSecond}, {500'000'000, 3'800'000'000}, {kSecond, 2 * kSecond}});
}

}  // namespace
}  // namespace kesh::test
