/*
 * Checks how the counter and activity channel lists for the viewer's panels are made from a
 * store's snapshot. Each test fills a real store in a temporary folder, takes a reader from it and
 * hands that to the list builders or to SessionMetricLists. The first two tests call the builders
 * directly and look at order, colours and names that can't be resolved. The last one keeps a
 * SessionMetricLists across several snapshots and checks when Update reports a rebuild.
 */
#include "viewer/app/SessionMetricLists.h"

#include "viewer/data/ProfilerData.h"
#include "viewer/data/ProfilerDataReader.h"

#include "kesh-core/ProductInfo.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkengine/TransferManagerMemory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kesh {
namespace {

// Needs only `entries` with a `name` in each, so it serves the counter and the channel list alike;
// the list's order is kept.
template <typename List>
std::vector<std::string> NamesOf(List const& list) {
    std::vector<std::string> names;
    for (auto const& entry : list.entries)
        names.push_back(entry.name.toStdString());
    return names;
}

class SessionMetricListsTest : public testing::Test {
protected:
    SessionMetricListsTest() {
        // The store stamps its tables with the running product's version.
        ProductInfo::SetCurrent(ProductInfo::GetViewer());
        // Created after the product is set, since the store reads its version.
        store = ProfilerData::Create(folder.Child("Session/"));
        // EXPECT rather than ASSERT: a constructor can't use the fatal kind, which returns from
        // its function.
        EXPECT_NE(store, nullptr);
    }

    // Call again after each change to the store; a test that alters its reader alters only its
    // own.
    ProfilerDataReader Read() { return store->CreateReadProxy(transfers, DataVisibilityFilter{}); }

    // Declared before the store, so the folder outlives it: members are destroyed in reverse
    // order.
    test::TemporaryFolder folder;
    std::unique_ptr<ProfilerData> store;
    TransferManagerMemory transfers;
};

TEST_F(SessionMetricListsTest, ListsInNaturalOrderWithOpaqueColoursRedInTheLowestByte) {
    // Added out of name order, so that the ids 1, 2, 3 below can only come from sorting.
    ASSERT_TRUE(store->AddCounter(3, "Thread 10 time", 0x00336699));
    ASSERT_TRUE(store->AddCounter(1, "thread 2 time", 0));
    ASSERT_TRUE(store->AddCounter(2, "Thread 2 time", 0));
    ASSERT_TRUE(store->AddActivityChannel(5, "Worker", 0x00112233));
    ASSERT_TRUE(store->AddActivityChannel(4, "Main", 0));
    ProfilerDataReader const reader = Read();

    CounterList const counters = BuildCounterList(reader);
    // Case ignored, numbers by value, equal names in their order of arrival.
    EXPECT_EQ(NamesOf(counters), (std::vector<std::string>{"thread 2 time", "Thread 2 time", "Thread 10 time"}));
    EXPECT_EQ(counters.entries[0].id, 1);
    EXPECT_EQ(counters.entries[1].id, 2);
    EXPECT_EQ(counters.entries[2].id, 3);

    ActivityChannelList const channels = BuildActivityChannelList(reader);
    EXPECT_EQ(NamesOf(channels), (std::vector<std::string>{"Main", "Worker"}));
    // Every entry carries its stored colour, opaque, whatever the stored top byte.
    for (LiveActivityChannel const& row : reader.liveActivityChannels) {
        // Matched by id, because the list is sorted by name and the stored rows need not be.
        auto const entry = std::find_if(channels.entries.begin(), channels.entries.end(),
                                        [&](auto const& e) { return e.id == row.channelID; });
        ASSERT_NE(entry, channels.entries.end());
        EXPECT_EQ(entry->colour.getRed(), row.colour & 0xFF);
        EXPECT_EQ(entry->colour.getGreen(), (row.colour >> 8) & 0xFF);
        EXPECT_EQ(entry->colour.getBlue(), (row.colour >> 16) & 0xFF);
        EXPECT_EQ(entry->colour.getAlpha(), 0xFF);
    }
    // A given colour keeps its channel order: red low, blue high.
    auto const worker = channels.entries[1].colour;
    // Worker was given 0x00112233: red is 0x33 (51), green 0x22 (34), blue 0x11 (17).
    EXPECT_LT(worker.getBlue(), worker.getRed());
}

TEST_F(SessionMetricListsTest, ANameOutsideTheStringTableIsEmpty) {
    ASSERT_TRUE(store->AddCounter(1, "frame time", 0));
    ASSERT_TRUE(store->AddCounter(2, "draw calls", 0));
    ASSERT_TRUE(store->AddActivityChannel(7, "Main", 0));
    ProfilerDataReader reader = Read();
    ASSERT_GT(reader.stringsSize, 0u);

    // A copy whose offsets can be changed; it must stay alive while the reader's proxy points to
    // its elements.
    std::vector<LiveCounter> counters(reader.liveCounters.begin(), reader.liveCounters.end());
    // The first offset just past the end: valid ones run from 0 to stringsSize - 1. The next
    // counter's lies far beyond it.
    counters[0].nameOffset = reader.stringsSize;
    counters[1].nameOffset = reader.stringsSize + 1000;
    reader.liveCounters = ArrayProxy<LiveCounter const>(counters.data(), counters.size());
    CounterList const list = BuildCounterList(reader);
    // A counter whose name can't be resolved keeps its entry.
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(NamesOf(list), (std::vector<std::string>{"", ""}));

    // Without a string table every name is empty.
    reader.strings.reset();
    // With a size of 0, every offset is outside the table.
    reader.stringsSize = 0;
    ActivityChannelList const channels = BuildActivityChannelList(reader);
    ASSERT_EQ(channels.entries.size(), 1u);
    EXPECT_EQ(channels.entries[0].id, 7);
    EXPECT_TRUE(channels.entries[0].name.isEmpty());
}

// The panels are refreshed on every tick: the lists are sorted again only when a snapshot's
// counters or channels changed, not when only activities came, and always for a new session.
TEST_F(SessionMetricListsTest, ListsAreBuiltAgainOnlyWhenCountersOrChannelsChange) {
    ASSERT_TRUE(store->AddActivityChannel(2, "Worker", 0));
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    SessionMetricLists lists;
    // The first Update has nothing to compare with and reports a rebuild.
    ASSERT_TRUE(lists.Update(Read()));
    EXPECT_EQ(NamesOf(lists.channels), (std::vector<std::string>{"Main", "Worker"}));

    // One change to the store, with what Update should return and what the lists should hold
    // afterwards.
    struct Step {
        char const* what;
        std::function<void()> change;
        bool rebuilt;
        std::vector<std::string> channels;
        size_t counters;
    };
    // The steps share one store and add up, so their order matters: IO, added by the third, is
    // still expected in the last two.
    Step const steps[] = {
        {"the same snapshot's copy", [] {}, false, {"Main", "Worker"}, 0},
        {"activities only", [&] {
             store->ActivityStarted(1, 1, Time(10), "work", 0);
             store->ActivityStopped(1, 1, Time(20));
             store->ActivityStarted(2, 1, Time(30), 0u);
         }, false, {"Main", "Worker"}, 0},
        {"a channel", [&] { store->AddActivityChannel(3, "IO", 0); }, true, {"IO", "Main", "Worker"}, 0},
        {"a counter", [&] { store->AddCounter(1, "frame time", 0); }, true, {"IO", "Main", "Worker"}, 1},
        {"a counter value", [&] { store->AddCounterValue(1, Time(40), 1.0f); }, false, {"IO", "Main", "Worker"}, 1},
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        EXPECT_EQ(lists.Update(Read()), step.rebuilt);
        // Checked after a false result too: lists that aren't rebuilt must keep their contents.
        EXPECT_EQ(NamesOf(lists.channels), step.channels);
        EXPECT_EQ(lists.counters.entries.size(), step.counters);
    }

    // A new session starts from nothing, even where its tables look like the last ones.
    lists.Reset();
    EXPECT_TRUE(lists.channels.entries.empty());
    // The store hasn't changed since the last step, so only the Reset can make this true.
    EXPECT_TRUE(lists.Update(Read()));
    EXPECT_EQ(lists.channels.entries.size(), 3u);
}

}  // namespace
}  // namespace kesh
