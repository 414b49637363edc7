/*
 * Checks the recording classes one by one, below the C interface: no test here calls veInitialize.
 * The activity tests pass a channel its times and its output slots with each call, so every time
 * is chosen by the test and the events can be compared as exact text. A RecordingOutput in one of
 * the slots turns what it hears into strings, which Take hands back. The other tests call the
 * allocator, the recurring table, a flow and a memory handle directly and check what they return.
 */
#include "VeApi/Internal/ActivityChannel.h"

#include "VeApi/Internal/Allocators/ActivityAllocator.h"
#include "VeApi/Internal/Allocators/MemoryHandle.h"
#include "VeApi/Internal/Flow.h"
#include "VeApi/Internal/RecurringActivityTable.h"
#include "VeApi/tests/RecordingOutput.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh {
namespace {

using test::RecordingOutput;
using Events = std::vector<std::string>;

TEST(ActivityChannelTest, IdentifiersCarryTheChannelOverASequenceFromOne) {
    ActivityChannel channel(2, "Main", 0);
    uint64_t const first = channel.StartActivity("a", 0, Time(1), {});
    uint64_t const second = channel.StartActivity(7u, Time(2), {});
    // The channel ID sits above the low 48 bits and the sequence below: channel 2 gives
    // 0x0002000000000001. Starts by name and by recurring index draw from the same sequence.
    EXPECT_EQ(first, (uint64_t(2) << 48) | 1);
    EXPECT_EQ(second, (uint64_t(2) << 48) | 2);
    EXPECT_EQ(ActivityChannel::DecomposeActivityID(first), 2);
    EXPECT_EQ(ActivityChannel::DecomposeActivityID(second), 2);
}

TEST(ActivityChannelTest, StopsReportOnceAndLeaveTheOtherActivitiesOpen) {
    RecordingOutput output(0);
    output.Start();
    OutputSlots const slots{&output, nullptr};
    ActivityChannel channel(3, "Main", 0);
    uint64_t const outer = channel.StartActivity("outer", 0, Time(10), slots);
    uint64_t const inner = channel.StartActivity("inner", 0, Time(20), slots);

    // 1. Stopping the outer one first leaves the inner one open.
    EXPECT_TRUE(channel.StopActivity(outer, Time(30), slots));
    EXPECT_EQ(channel.GetNumLiveActivities(), 1);
    // 2. A second stop finds nothing and reports nothing.
    EXPECT_FALSE(channel.StopActivity(outer, Time(31), slots));
    // 3. The inner one can still be stopped.
    EXPECT_TRUE(channel.StopActivity(inner, Time(40), slots));
    EXPECT_EQ(channel.GetNumLiveActivities(), 0);
    // Take must also empty the list, or the check after step 4 would see these four events again.
    EXPECT_EQ(output.Take(), (Events{"started 3:1", "started 3:2", "stopped 3:1 @30", "stopped 3:2 @40"}));

    // 4. A stopped output hears nothing.
    output.Stop();
    channel.StopActivity(channel.StartActivity("quiet", 0, Time(50), slots), Time(60), slots);
    EXPECT_TRUE(output.Take().empty());
}

TEST(ActivityChannelTest, StopAllStopsNewestFirstWithOneTime) {
    RecordingOutput output(0);
    output.Start();
    // The output sits in the second slot here and in the first one above, so both positions are
    // covered.
    OutputSlots const slots{nullptr, &output};
    ActivityChannel channel(1, "Main", 0);
    // Started with empty slots, so the output hears only the stops.
    for (int i = 0; i < 3; ++i)
        channel.StartActivity("a", 0, Time(i), {});
    EXPECT_TRUE(channel.StopAllActivities(Time(99), slots));
    EXPECT_EQ(output.Take(), (Events{"stopped 1:3 @99", "stopped 1:2 @99", "stopped 1:1 @99"}));
}

TEST(ActivityChannelTest, LiveCountWrapsAtAByte) {
    ActivityChannel channel(1, "Main", 0);
    // The live count is one byte: 256 open activities read as 0 and the 257th as 1, so a count of
    // 0 does not prove that a channel is empty.
    for (int i = 0; i < 256; ++i)
        channel.StartActivity("a name longer than the short string buffer", 0, Time(i), {});
    EXPECT_EQ(channel.GetNumLiveActivities(), 0);
    channel.StartActivity("a", 0, Time(), {});
    EXPECT_EQ(channel.GetNumLiveActivities(), 1);
    // The channel drops the open activities (pool slots and heap blocks) when destroyed.
}

TEST(ActivityAllocatorTest, PoolSlotsFirstThenHeapAndBack) {
    auto allocator = std::make_unique<ActivityAllocator>();
    std::vector<void*> blocks;
    for (int i = 0; i < 130; ++i)
        blocks.push_back(allocator->aquireObject());
    // Blocks 0 to 127 fill the pool; 128 and 129 come from the heap.
    for (int i = 0; i < 130; ++i)
        EXPECT_EQ(allocator->containsObject(blocks[i]), i < 128) << i;
    // Slots come in address order.
    EXPECT_LT(blocks[0], blocks[1]);
    for (void* block : blocks)
        allocator->unaquireObject(block);
    // Every slot is free again: the next 128 blocks all come from the pool.
    blocks.clear();
    for (int i = 0; i < 128; ++i)
        blocks.push_back(allocator->aquireObject());
    for (void* block : blocks)
        EXPECT_TRUE(allocator->containsObject(block));
}

TEST(RecurringActivityTableTest, SameNameAndColourGiveTheSameIndex) {
    // This table is shared by the whole process, so it is cleared before the test, which expects
    // indices from 0, and again after it.
    RecurringActivityTable& table = RecurringActivityTable::Instance();
    table.Clear();
    EXPECT_EQ(table.AddEntry("Update", 1), 0u);
    EXPECT_EQ(table.AddEntry("Render", 1), 1u);
    EXPECT_EQ(table.AddEntry("Update", 1), 0u);
    // The colour is part of the key: a known name in a new colour takes the next index.
    EXPECT_EQ(table.AddEntry("Update", 2), 2u);
    ASSERT_TRUE(table.FindEntry(1));
    EXPECT_EQ(table.FindEntry(1)->name, "Render");
    EXPECT_FALSE(table.FindEntry(3));
    table.Clear();
}

TEST(RecurringActivityTableTest, ManyEntriesKeepTheirIndicesAcrossGrowth) {
    // Enough entries for the index to grow several times; each name twice, in two colours,
    // and names that differ only at their end or by a prefix.
    RecurringActivityTable table;
    constexpr uint32_t kNames = 5000;
    auto const name = [](uint32_t i) { return "Name " + std::to_string(i); };
    for (uint32_t i = 0; i < kNames; ++i) {
        // Name i takes index 2i in colour 7 and 2i + 1 in colour 8, so "Name 1234" in colour 8 is
        // entry 2469.
        EXPECT_EQ(table.AddEntry(name(i), 7), 2 * i);
        EXPECT_EQ(table.AddEntry(name(i), 8), 2 * i + 1);
    }
    for (uint32_t i = kNames; i-- > 0;) {
        ASSERT_EQ(table.AddEntry(name(i), 8), 2 * i + 1);
        ASSERT_EQ(table.AddEntry(name(i), 7), 2 * i);
    }
    // A prefix of every stored name still counts as new and takes index 10000; the empty name is
    // valid too and takes 10001, both times.
    EXPECT_EQ(table.AddEntry("Name", 7), 2 * kNames);
    EXPECT_EQ(table.AddEntry("", 7), 2 * kNames + 1);
    EXPECT_EQ(table.AddEntry("", 7), 2 * kNames + 1);
    ASSERT_TRUE(table.FindEntry(2 * 1234 + 1));
    EXPECT_EQ(table.FindEntry(2 * 1234 + 1)->name, "Name 1234");
    EXPECT_EQ(table.FindEntry(2 * 1234 + 1)->color, 8u);
    table.Clear();
    EXPECT_EQ(table.AddEntry(name(3), 7), 0u);
}

TEST(DataModelTest, FlowStopSideAndMemoryHandleEquality) {
    Flow flow(7, 3, Time(100), 1);
    // Until Stop is called, a flow reports channel 0xFFFF and time 0 as its stop side.
    EXPECT_EQ(flow.GetStopChannelID(), 0xFFFF);
    EXPECT_EQ(flow.GetStopTime(), Time(0));
    flow.Stop(4, Time(200), 2);
    EXPECT_EQ(flow.GetStopChannelID(), 4);
    EXPECT_EQ(flow.GetStopStackLevel(), 2);

    int data[2];
    // Equality looks at the address alone: sizes 4 and 8 at one address are equal, while the same
    // size one int further on is not.
    EXPECT_EQ(MemoryHandle(data, 4), MemoryHandle(data, 8));
    EXPECT_FALSE(MemoryHandle(data, 4) == MemoryHandle(data + 1, 4));
    EXPECT_TRUE(MemoryHandle() == nullptr);
}

}  // namespace
}  // namespace kesh
