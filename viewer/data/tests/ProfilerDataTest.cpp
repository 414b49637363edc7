/*
 * Feeds a profiler store counters, activities and markers, then checks where each record lands: in
 * the tables of a one-second bucket, in the global bucket, in the live tables or in the files on
 * disk. Times are nanoseconds, and a record's time decides its bucket. An activity is opened by
 * its start call, held in its channel's open list and stored as a row when it is stopped, so rows
 * stand in the order of the stops. The tests read the store's fields directly. Those that load a
 * session write it first, let go of the store, then copy its folder and load the copy.
 */
#include "viewer/data/ProfilerData.h"
#include "viewer/data/tests/DataStoreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

namespace kesh::test {
namespace {

// Both folders lie under the base fixture's temporary folder. Create refuses a folder that exists,
// so a test can make its store in Cache/ once.
class ProfilerDataTest : public DataStoreTest {
protected:
    File Cache() const { return temporary.Child("Cache/"); }
    // EXPECT is used because gtest's ASSERT macros return without a value and so can't stand in a
    // function that returns one. A null store is recorded as a failure and still handed to the
    // caller.
    std::unique_ptr<ProfilerData> CreateStore() {
        std::unique_ptr<ProfilerData> store = ProfilerData::Create(Cache());
        EXPECT_NE(store, nullptr);
        return store;
    }
    // A saved session brought back: its files copied into a new cache folder, then loaded.
    std::unique_ptr<ProfilerData> LoadCopy(bool* loaded = nullptr) {
        File const copy = temporary.Child("Loaded/");
        // The loading store is made before the files are copied in, because CreateForLoading
        // refuses a folder that already exists. LoadDataFromCache comes last, when the files are
        // there to be read.
        std::unique_ptr<ProfilerData> store = ProfilerData::CreateForLoading(copy);
        EXPECT_NE(store, nullptr);
        EXPECT_TRUE(Cache().CopyTo(copy));
        bool const result = store->LoadDataFromCache();
        // A caller that expects the load to fail passes a flag and judges the result itself.
        // Without a flag, a failed load fails the test here.
        if (loaded != nullptr)
            *loaded = result;
        else
            EXPECT_TRUE(result);
        return store;
    }
    // Rows hold a name as an offset into the strings table, so it is resolved against the mapping
    // and used size of the same store the row came from.
    static std::string NameAt(ProfilerData const& store, uint32_t offset) {
        return std::string(MappedStringsArray::ResolveName(store.strings.GetMapping()->GetData(),
                                                           store.strings.GetUsedSize(), offset));
    }
    template <typename Row>
    static std::vector<Row> Rows(MappedArray<Row>& table) {
        // The refresh comes before the view is taken. The rows are copied out of the view, so a
        // caller may close the table and go on using them.
        table.Refresh();
        ArrayProxy<Row const> const rows = table.GetReadView().rows;
        return std::vector<Row>(rows.begin(), rows.end());
    }
};

TEST_F(ProfilerDataTest, CreateMakesTheCacheFilesAndRefusesAnExistingFolder) {
    std::unique_ptr<ProfilerData> store = CreateStore();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(Cache().GetChildFile("Strings.bin").GetFileSize(), kCachePageSize);
    struct Table {
        char const* name;
        char const* magic;
    };
    for (Table const& table : {Table{"LiveCounters.bin", "VELC"}, Table{"LiveActivityChannels.bin", "VELA"},
                               Table{"LiveRecurringActivities.bin", "VELR"}}) {
        SCOPED_TRACE(table.name);
        File const file = Cache().GetChildFile(table.name);
        EXPECT_EQ(file.GetFileSize(), kCachePageSize);
        EXPECT_EQ(MagicOf(file), table.magic);
        // The version follows the four bytes of the magic. The file holds 02 03 05 04, which reads
        // as 0x04050302 with the low byte first: major 2, minor 3, then 0x0405.
        EXPECT_EQ(ReadAt<uint32_t>(file, 4), 0x04050302u);  // 2.3.0x0405
        EXPECT_EQ(RowCountOf(file), 0u);
    }
    EXPECT_EQ(Cache().GetChildFile("Global/InitialCountersValue.bin").GetFileSize(), 8u);
    EXPECT_TRUE(Cache().GetChildFile("Global/Flows.bin").Exists());
    EXPECT_TRUE(Cache().GetChildFile("Global/Markers.bin").Exists());

    // The capture starts after the first store is made, so the two lines counted below come from
    // the two refusals, one each.
    LogCapture log;
    EXPECT_EQ(ProfilerData::Create(Cache()), nullptr);
    EXPECT_EQ(ProfilerData::CreateForLoading(Cache()), nullptr);
    ASSERT_EQ(log.texts.size(), 2u);
    EXPECT_NE(log.texts[0].find("Cannot create ProfilerData in pre-existing folder."), std::string::npos);
}

TEST_F(ProfilerDataTest, CounterValuesGoToTheBucketOfTheirSecond) {
    std::unique_ptr<ProfilerData> store = CreateStore();
    store->AddCounter(1, "Memory", 0);
    // The first value makes the bucket from 2 s to 3 s, and the next two join it. The last is one
    // nanosecond past its end and opens a second bucket.
    ASSERT_TRUE(store->AddCounterValue(1, Time(2'500'000'000), 1.0f));
    ASSERT_TRUE(store->AddCounterValue(1, Time(2'600'000'000), 2.0f));
    ASSERT_TRUE(store->AddCounterValue(1, Time(3'000'000'000), 3.0f));  // the end belongs to the bucket
    ASSERT_TRUE(store->AddCounterValue(1, Time(3'000'000'001), 4.0f));

    ASSERT_EQ(store->buckets.size(), 2u);
    DataBucket& bucket = *store->buckets[0];
    EXPECT_EQ(bucket.folder, Cache().GetChildFile("2000000000-3000000000/"));
    std::vector<CounterValue> const rows = Rows(bucket.FindOrCreateCounterData(1).values);
    ASSERT_EQ(rows.size(), 3u);
    // Counter rows hold the time since the start of their bucket: 2'500'000'000 less 2'000'000'000
    // is 500'000'000. The value on the end gets the full second, 1'000'000'000.
    EXPECT_EQ(rows[0].time, 500'000'000);
    EXPECT_EQ(rows[1].time, 600'000'000);
    EXPECT_EQ(rows[2].time, 1'000'000'000);
    EXPECT_EQ(bucket.lastValues.GetValue(1), 3.0f);

    // The next second starts with the values known when it was created.
    DataBucket& next = *store->buckets[1];
    EXPECT_EQ(next.timespan, (Timespan{Time(3 * kSecond), Time(4 * kSecond)}));
    // The bucket was made on account of the value 4, yet its initial value is 3: the new value
    // isn't counted among those known before it.
    EXPECT_EQ(next.initialValues.GetValue(1), 3.0f);
    EXPECT_EQ(Rows(next.FindOrCreateCounterData(1).values).at(0).time, 1);
    EXPECT_EQ(store->currentValues.GetValue(1), 4.0f);
    // The store's bounds are absolute times, unlike the times in the counter rows.
    EXPECT_EQ(store->minTime.load(), 2'500'000'000);
    EXPECT_EQ(store->maxTime.load(), 3'000'000'001);
}

TEST_F(ProfilerDataTest, ActivitiesGoToTheirSecondUnlessTheyCrossItsEnd) {
    std::unique_ptr<ProfilerData> store = CreateStore();
    store->AddActivityChannel(5, "Main", 0);
    struct Case {
        int64_t start;
        int64_t stop;
        bool global;
    };
    // The first case runs from 2.9 s to 3.1 s, so no single second holds it and it goes to the
    // global bucket. The third ends at 3.0 s, which still counts as inside the bucket from 2 s to
    // 3 s.
    Case const cases[] = {
        {2'900'000'000, 3'100'000'000, true},
        {2'200'000'000, 2'400'000'000, false},
        {2'500'000'000, 3'000'000'000, false},  // ends exactly on the boundary
    };
    uint64_t id = 0;
    for (Case const& c : cases) {
        store->ActivityStarted(5, ++id, Time(c.start), "work", 0);
        ASSERT_TRUE(store->ActivityStopped(5, id, Time(c.stop)));
    }
    std::vector<ActivityValue> const global = Rows(store->globalBucket->FindOrCreateActivityChannelData(5).named);
    ASSERT_EQ(global.size(), 1u);
    EXPECT_EQ(global[0].start, 2'900'000'000);
    EXPECT_EQ(global[0].duration, 200'000'000);

    // The activity that crossed into second 3 made no bucket for it. The one bucket here is that
    // of the other two cases.
    ASSERT_EQ(store->buckets.size(), 1u);
    EXPECT_EQ(store->buckets[0]->folder, Cache().GetChildFile("2000000000-3000000000/"));
    std::vector<ActivityValue> const second = Rows(store->buckets[0]->FindOrCreateActivityChannelData(5).named);
    ASSERT_EQ(second.size(), 2u);
    // Activity rows keep the absolute start, where counter rows count from the start of the
    // bucket.
    EXPECT_EQ(second[0].start, 2'200'000'000);
    EXPECT_EQ(second[1].start, 2'500'000'000);
    EXPECT_EQ(second[1].duration, 500'000'000);
    EXPECT_EQ(NameAt(*store, second[1].nameOffset), "work");
}

// A level is the number of activities open on the channel at the moment of the start. IDs 10, 11
// and 12 get levels 0, 1 and 2, which makes the depth 3. Stopping 11 leaves 12 at level 2, so 13,
// started with 10 and 12 open, gets level 2 as well.
TEST_F(ProfilerDataTest, StackLevelsAreFixedAtStartAndRaiseTheChannelDepth) {
    std::unique_ptr<ProfilerData> store = CreateStore();
    store->AddActivityChannel(1, "Other", 0x112233);
    store->AddActivityChannel(2, "Worker", 0x445566);
    store->ActivityStarted(2, 10, Time(100), "outer", 0);
    // The number in place of a name selects the recurring overload. No recurring activity 0 was
    // registered here, and the start and its row are stored all the same.
    store->ActivityStarted(2, 11, Time(200), 0u);  // a recurring activity in the middle
    store->ActivityStarted(2, 12, Time(300), "inner", 0x808080);
    // Live channel rows stand in the order the channels were added, so row 1 is channel 2. Channel
    // 1 had no activity and stays at depth 0.
    EXPECT_EQ(Rows(store->liveChannels)[1].depth, 3);
    EXPECT_EQ(Rows(store->liveChannels)[0].depth, 0);

    ASSERT_TRUE(store->ActivityStopped(2, 11, Time(400)));  // the middle one first
    store->ActivityStarted(2, 13, Time(500), "again", 0);   // takes level 2: two are open
    ASSERT_TRUE(store->ActivityStopped(2, 12, Time(600)));
    ASSERT_TRUE(store->ActivityStopped(2, 13, Time(700)));
    ASSERT_TRUE(store->ActivityStopped(2, 10, Time(800)));
    ASSERT_TRUE(store->ActivityStopped(2, 99, Time(900)));  // unknown: nothing stored, time noted
    EXPECT_EQ(store->maxTime.load(), 900);

    ActivityChannelData& channel = store->buckets.at(0)->FindOrCreateActivityChannelData(2);
    std::vector<RecurringActivityValue> const recurring = Rows(channel.recurring);
    ASSERT_EQ(recurring.size(), 1u);
    EXPECT_EQ(recurring[0].level, 1);
    EXPECT_EQ(recurring[0].duration, 200);
    // Named rows come in the order of the stops: "inner" at 600, "again" at 700, "outer" at 800.
    // The recurring one went to a table of its own.
    std::vector<ActivityValue> const named = Rows(channel.named);
    ASSERT_EQ(named.size(), 3u);
    EXPECT_EQ(NameAt(*store, named[0].nameOffset), "inner");
    EXPECT_EQ(named[0].level, 2);
    // Colours are stored lighter than given. The numbers agree with a mix of 60% colour and 40%
    // white: 0.6 * 128 + 0.4 * 255 = 178.8, rounded to 179.
    EXPECT_EQ((std::vector<uint8_t>{named[0].colour[0], named[0].colour[1], named[0].colour[2]}),
              (std::vector<uint8_t>{179, 179, 179}));
    EXPECT_EQ(NameAt(*store, named[1].nameOffset), "again");
    EXPECT_EQ(named[1].level, 2);
    EXPECT_EQ(named[2].level, 0);
    // The depth is the deepest nesting reached, so it stays at 3 after every activity has been
    // stopped.
    EXPECT_EQ(Rows(store->liveChannels)[1].depth, 3);
    EXPECT_TRUE(store->openActivities[2].open.empty());
}

// A program that ends with many activities open: they are stopped innermost first, each
// looked at once, and stored complete with the levels they started at.
TEST_F(ProfilerDataTest, StoppingEveryOpenActivityLooksAtEachOnce) {
    std::unique_ptr<ProfilerData> store = CreateStore();
    constexpr uint16_t kChannels = 4;
    constexpr uint64_t kOpen = 3000;  // per channel; levels wrap past 255 as stored
    // The starts are all below 7000 ns and the stop is at 0.9 s, so each activity lies within the
    // first second and bucket 0 holds all the rows.
    constexpr int64_t kStop = 900'000'000;
    store->AddRecurringActivity(0, "tick", 0);
    for (uint16_t channel = 1; channel <= kChannels; ++channel) {
        store->AddActivityChannel(channel, "Thread", 0);
        for (uint64_t i = 0; i < kOpen; ++i) {
            // Start times within a channel differ by one each, so a row's nesting index can be
            // worked back as its start less channel * 1000.
            Time const start(static_cast<int64_t>(channel * 1000 + i));
            // Even indexes are named and odd ones recurring. Of 3000, the first started (0) is
            // therefore named and the last (2999) recurring, which the front and back checks below
            // depend on.
            if (i % 2 == 0)
                store->ActivityStarted(channel, i + 1, start, "work", 0);
            else
                store->ActivityStarted(channel, i + 1, start, 0u);
        }
    }
    uint64_t const examinedBefore = store->openEntriesExamined;
    ASSERT_TRUE(store->StopOpenActivities(Time(kStop)));
    // The bound is 4 * 3000 = 12'000 looks, one for each open activity. A search from the oldest
    // for every stop would take about 4.5 million looks per channel.
    EXPECT_LE(store->openEntriesExamined - examinedBefore, kChannels * kOpen);

    for (uint16_t channel = 1; channel <= kChannels; ++channel) {
        SCOPED_TRACE(channel);
        EXPECT_TRUE(store->openActivities[channel].open.empty());
        ActivityChannelData& stored = store->buckets.at(0)->FindOrCreateActivityChannelData(channel);
        std::vector<ActivityValue> const named = Rows(stored.named);
        std::vector<RecurringActivityValue> const recurring = Rows(stored.recurring);
        ASSERT_EQ(named.size() + recurring.size(), kOpen);
        // Innermost first: the last started is the first row.
        ASSERT_FALSE(recurring.empty());
        // For channel 1 this is 1000 + 3000 - 1 = 3999, the start of its innermost activity.
        EXPECT_EQ(recurring.front().start, channel * 1000 + static_cast<int64_t>(kOpen) - 1);
        EXPECT_EQ(named.back().start, channel * 1000);
        EXPECT_EQ(named.back().level, 0);
        for (ActivityValue const& row : named) {
            int64_t const index = row.start - channel * 1000;
            EXPECT_EQ(row.duration, kStop - row.start);
            // Levels are stored in eight bits, so the activity at index 300 has level 300 - 256 =
            // 44.
            EXPECT_EQ(row.level, static_cast<uint8_t>(index));
        }
    }
}

// Deep nesting stopped from the innermost out, as a program's stream sends it (sequence
// numbers rising): each stop finds its activity in a few looks, not by walking the list from
// the oldest. IDs that don't rise, repeated ones among them, are still matched oldest first.
TEST_F(ProfilerDataTest, StopsFindTheirActivityInFewLooksAndTheOldestOfAnID) {
    std::unique_ptr<ProfilerData> store = CreateStore();
    store->AddActivityChannel(1, "Deep", 0);
    constexpr uint64_t kLevels = 10'000;
    for (uint64_t i = 0; i < kLevels; ++i)
        store->ActivityStarted(1, 100 + 2 * i, Time(static_cast<int64_t>(i)), 0u);
    uint64_t const examinedBefore = store->openEntriesExamined;
    // The IDs run 100, 102, 104 and so on, so 101 falls inside their range without being there.
    // The stop of an unknown ID still returns true.
    ASSERT_TRUE(store->ActivityStopped(1, 101, Time(20'000)));  // between two IDs: none
    // The decrement stands in the condition because i is unsigned: the body sees 9999 down to 0,
    // and the loop ends without testing for a negative number.
    for (uint64_t i = kLevels; i-- > 0;)
        ASSERT_TRUE(store->ActivityStopped(1, 100 + 2 * i, Time(20'000)));
    // This allows 200'000 looks for 10'000 levels. Halving the list takes about 14 looks a stop,
    // while walking from the oldest would take about 50 million in all.
    EXPECT_LE(store->openEntriesExamined - examinedBefore, 20 * kLevels);
    EXPECT_TRUE(store->openActivities[1].open.empty());
    ActivityChannelData& deep = store->buckets.at(0)->FindOrCreateActivityChannelData(1);
    std::vector<RecurringActivityValue> const rows = Rows(deep.recurring);
    ASSERT_EQ(rows.size(), kLevels);
    EXPECT_EQ(rows.front().start, static_cast<int64_t>(kLevels) - 1);
    EXPECT_EQ(rows.back().start, 0);

    // 7, 5, 7: the first stop of 7 takes the oldest; a rising list again once emptied.
    store->ActivityStarted(1, 7, Time(30'000), 0u);
    store->ActivityStarted(1, 5, Time(30'001), 0u);
    store->ActivityStarted(1, 7, Time(30'002), 0u);
    ASSERT_TRUE(store->ActivityStopped(1, 7, Time(30'010)));
    // The activity started at 30'000 is gone, and the other two keep the order they were started
    // in. Later searches for the oldest of an ID need that order.
    ASSERT_EQ(store->openActivities[1].open.size(), 2u);
    EXPECT_EQ(store->openActivities[1].open[0].start, Time(30'001));
    EXPECT_EQ(store->openActivities[1].open[1].start, Time(30'002));
    ASSERT_TRUE(store->ActivityStopped(1, 7, Time(30'011)));
    ASSERT_TRUE(store->ActivityStopped(1, 5, Time(30'012)));
    // IDs 1 and 2 are lower than those used before, which shows that an emptied list starts
    // afresh. Stopping 1 must take the outer activity and leave the inner one open.
    store->ActivityStarted(1, 1, Time(30'020), 0u);
    store->ActivityStarted(1, 2, Time(30'021), 0u);
    ASSERT_TRUE(store->ActivityStopped(1, 1, Time(30'030)));
    ASSERT_EQ(store->openActivities[1].open.size(), 1u);
    EXPECT_EQ(store->openActivities[1].open[0].start, Time(30'021));
}

// Nesting whose IDs don't rise, stopped from the innermost out: IDs that fall, and IDs in no
// order with repeats among them. Each stop still finds its activity in a few looks, and the
// oldest open activity of its ID.
TEST_F(ProfilerDataTest, StopsFindTheirActivityInFewLooksWhateverTheIDsOrder) {
    constexpr uint64_t kLevels = 4000;
    struct Case {
        char const* name;
        // A plain function pointer, which lambdas convert to only when they capture nothing. They
        // can still use kLevels because it is constexpr.
        uint64_t (*id)(uint64_t level);
    };
    // The first case gives 1'000'000, 999'999 and so on down. The second gives 0, 919, 838 and so
    // on, and starts over after 1000 levels, so each ID from 0 to 999 is open four times at once.
    Case const cases[] = {
        {"falling", [](uint64_t level) { return 1'000'000 - level; }},
        {"scattered, repeated", [](uint64_t level) { return (level * 7919) % (kLevels / 4); }},
    };
    std::unique_ptr<ProfilerData> store = CreateStore();
    uint16_t channel = 0;
    for (Case const& test : cases) {
        SCOPED_TRACE(test.name);
        store->AddActivityChannel(++channel, "Deep", 0);
        for (uint64_t level = 0; level < kLevels; ++level)
            store->ActivityStarted(channel, test.id(level), Time(static_cast<int64_t>(level)), 0u);
        uint64_t const examinedBefore = store->openEntriesExamined;
        // This ID is above every one that either case makes, so the search must end empty-handed,
        // and its looks count towards the bound too.
        ASSERT_TRUE(store->ActivityStopped(channel, 2'000'000, Time(20'000)));  // no such ID
        // Stopping the innermost's ID takes the oldest open one of that ID.
        OpenActivityList const& open = store->openActivities[channel].open;
        while (!open.empty()) {
            uint64_t const id = open.back().activityID;
            // A plain scan from the oldest gives the answer that the store's quicker search must
            // agree with.
            auto const oldest = std::find_if(open.begin(), open.end(),
                                             [id](OpenActivityValue const& value) { return value.activityID == id; });
            // The start is copied before the stop, which takes the entry out of the list and
            // leaves the iterator unusable. Starts are unique within a channel, so this one
            // identifies the entry afterwards.
            Time const start = oldest->start;
            size_t const before = open.size();
            ASSERT_TRUE(store->ActivityStopped(channel, id, Time(20'000)));
            ASSERT_EQ(open.size(), before - 1);
            ASSERT_TRUE(std::none_of(open.begin(), open.end(),
                                     [start](OpenActivityValue const& value) { return value.start == start; }));
        }
        // The bound is 120'000 looks for 4000 levels. With falling IDs, a walk from the oldest
        // would take about 8 million.
        EXPECT_LE(store->openEntriesExamined - examinedBefore, 30 * kLevels);
    }
}

// A second that gets one marker and one counter value takes about a block for each of its
// tables on disk, not pages prepared ahead for rows that never come.
TEST_F(ProfilerDataTest, ASecondWithOneRecordTakesLittleMoreThanItOnDisk) {
    constexpr int64_t kSeconds = 8;
    {
        // The store lives in a block of its own, so it is gone and its files are closed before
        // their size on disk is measured.
        std::unique_ptr<ProfilerData> store = CreateStore();
        ASSERT_TRUE(store->AddCounter(0, "load", 0));
        for (int64_t k = 0; k < kSeconds; ++k) {
            // Five nanoseconds into each second keeps the record off the boundary, where two
            // buckets could hold it.
            Time const at(k * 1'000'000'000 + 5);
            DataBucket* bucket = store->FindOrCreateBucket({at, at});
            ASSERT_NE(bucket, nullptr);
            ASSERT_TRUE(bucket->AddMarker(at, "tick"));
            ASSERT_TRUE(store->AddCounterValue(0, at, 1.0f));
        }
    }
    for (int64_t k = 0; k < kSeconds; ++k) {
        std::string folder(Cache().GetPath().GetView());
        // The path may come with or without its final slash. Either way one is left before the
        // bucket's name.
        if (folder.back() != '/')
            folder += '/';
        folder += std::to_string(k * 1'000'000'000) + "-" + std::to_string((k + 1) * 1'000'000'000);
        for (char const* table : {"/Markers.bin", "/Counter-0.bin"}) {
            SCOPED_TRACE(folder + table);
            struct stat status{};
            ASSERT_EQ(stat((folder + table).c_str(), &status), 0);
            // st_blocks counts units of 512 bytes that are really allocated, whatever length the
            // file claims. The limit of 8192 bytes is 16 such units, or two blocks of 4 KiB.
            EXPECT_LE(status.st_blocks * 512, 8192);
        }
    }
}

TEST_F(ProfilerDataTest, LiveTablesColoursAndDenseRecurringIDs) {
    std::unique_ptr<ProfilerData> store = CreateStore();
    store->AddCounter(3, "", 0);
    store->AddCounter(3, "FPS", 0x00FF00);  // a repeated ID gives a second row
    LogCapture log;
    // Recurring IDs must come densely from 0. The second 1 adds no row and logs nothing, and 5 is
    // refused because 3 and 4 are absent, so three rows remain for five calls.
    for (uint32_t id : {0u, 1u, 1u, 2u, 5u})
        store->AddRecurringActivity(id, "Tick" + std::to_string(id), 0);
    EXPECT_EQ(log.texts.size(), 1u);  // the gap before 5

    std::vector<LiveCounter> const counters = Rows(store->liveCounters);
    ASSERT_EQ(counters.size(), 2u);
    uint8_t bytes[4];
    std::memcpy(bytes, &counters[0].colour, 4);
    // A colour of 0 isn't lightened as black would be, which would give 0x66 in each part. It is
    // replaced by another colour.
    EXPECT_EQ((std::vector<uint8_t>(bytes, bytes + 4)), (std::vector<uint8_t>{0x95, 0x8C, 0xBC, 0}));
    EXPECT_EQ(counters[0].nameOffset, 0u);
    EXPECT_EQ(NameAt(*store, counters[1].nameOffset), "FPS");
    // Pure green is lightened as in the stack level test: 0 becomes 0.4 * 255 = 102, or 0x66, and
    // 255 stays 0xFF.
    EXPECT_EQ(counters[1].colour, 0x0066FF66u);

    std::vector<LiveRecurringActivity> const recurring = Rows(store->liveRecurring);
    ASSERT_EQ(recurring.size(), 3u);
    // With no gaps and no repeats, a row's index is its recurring ID.
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recurring[i].recurringID, i);
        EXPECT_EQ(NameAt(*store, recurring[i].nameOffset), "Tick" + std::to_string(i));
    }
}

TEST_F(ProfilerDataTest, TimesBeforeZeroGetABucketThatHoldsThem) {
    std::unique_ptr<ProfilerData> store = CreateStore();
    store->AddCounter(1, "c", 0);
    // Half a second before zero belongs to the second from -1 to 0. Rounding towards zero would
    // choose the second from 0 to 1, which doesn't contain it.
    ASSERT_TRUE(store->AddCounterValue(1, Time(-500'000'000), 1.0f));
    ASSERT_TRUE(store->AddCounterValue(1, Time(2 * kSecond), 2.0f));
    // By now a later bucket exists, and this value must still find its way back to the first one.
    ASSERT_TRUE(store->AddCounterValue(1, Time(-400'000'000), 3.0f));
    ASSERT_EQ(store->buckets.size(), 2u);
    EXPECT_EQ(store->buckets[0]->folder, Cache().GetChildFile("-1000000000-0/"));
    EXPECT_EQ(Rows(store->buckets[0]->FindOrCreateCounterData(1).values).size(), 2u);

    store.reset();
    std::unique_ptr<ProfilerData> loaded = LoadCopy();
    EXPECT_EQ(loaded->buckets.size(), 2u);
    // The stored row holds 500'000'000 from its bucket's start at -1'000'000'000, so the load has
    // to add the two to get this bound back.
    EXPECT_EQ(loaded->minTime.load(), -500'000'000);
}

TEST_F(ProfilerDataTest, OnlyTheLatestBucketsKeepTheirTablesMapped) {
    std::unique_ptr<ProfilerData> store = CreateStore();
    store->AddActivityChannel(1, "Main", 0);
    for (int64_t second = 0; second < 5; ++second) {
        store->ActivityStarted(1, second, Time(second * kSecond + 1), "a", 0);
        store->ActivityStopped(1, second, Time(second * kSecond + 2));
    }
    ASSERT_EQ(store->buckets.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        bool const open = i >= 3;  // the newest second and the one before it
        // The channel's data is taken by its position in the bucket, not by its ID. Channel 1 is
        // the single entry, so it stands at 0.
        EXPECT_EQ(store->buckets[i]->activityChannels.at(0).named.IsOpen(), open);
        EXPECT_EQ(store->buckets[i]->markers.IsOpen(), open);
    }
    // A late activity of an old second maps its bucket again and lands beside the earlier one.
    store->ActivityStarted(1, 100, Time(kSecond + 10), "late", 0);
    ASSERT_TRUE(store->ActivityStopped(1, 100, Time(kSecond + 20)));
    EXPECT_EQ(Rows(store->buckets[1]->activityChannels.at(0).named).size(), 2u);
    EXPECT_EQ(store->buckets.size(), 5u);
}

// The mappings of files under the folder, as the system lists them.
int MappingsUnder(File const& folder) {
    std::string const path = folder.GetSTDPath();
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        count += line.find(path) != std::string::npos ? 1 : 0;
    return count;
}

// At quit the store goes without unmapping its tables one by one (the process's end drops
// them), and nothing written is lost: the files hold every row, and load as they were.
TEST_F(ProfilerDataTest, AStoreLeftToTheProcessEndUnmapsNothingAndItsFilesHoldEveryRow) {
    constexpr int kChannels = 2'000;
    std::unique_ptr<ProfilerData> store = CreateStore();
    for (int channel = 0; channel < kChannels; ++channel) {
        auto const id = static_cast<uint16_t>(channel);
        ASSERT_TRUE(store->AddActivityChannel(id, "Thread " + std::to_string(channel), 0));
        // All channels use activity ID 1, as an ID needs to be distinct only among the open
        // activities of its own channel. The starts are at most 1999 ns past 1 s, so they share
        // one bucket.
        ASSERT_TRUE(store->ActivityStarted(id, 1, Time(kSecond + channel), "Job", 0));
        ASSERT_TRUE(store->ActivityStopped(id, 1, Time(kSecond + channel + 100)));
    }
    int const mapped = MappingsUnder(Cache());
    // At least one table per channel must be mapped now, or the equal count after the reset would
    // prove little.
    ASSERT_GE(mapped, kChannels);
    // This must come before the reset, since it changes what the store's destructor does with the
    // mappings.
    store->KeepMappingsUntilExit();
    store.reset();
    EXPECT_EQ(MappingsUnder(Cache()), mapped);

    std::unique_ptr<ProfilerData> loaded = LoadCopy();
    ASSERT_EQ(loaded->buckets.size(), 1u);
    DataBucket& bucket = *loaded->buckets[0];
    ASSERT_EQ(bucket.activityChannels.size(), static_cast<size_t>(kChannels));
    for (ActivityChannelData& channel : bucket.activityChannels) {
        std::vector<ActivityValue> const rows = Rows(channel.named);
        ASSERT_EQ(rows.size(), 1u) << channel.channelID;
        EXPECT_EQ(rows[0].start, kSecond + channel.channelID);
        EXPECT_EQ(rows[0].duration, 100);
        EXPECT_EQ(NameAt(*loaded, rows[0].nameOffset), "Job");
    }
    EXPECT_EQ(loaded->liveChannels.GetReadView().rows.size(), static_cast<size_t>(kChannels));
}

// A program of many channels, each written every second: the writer keeps no more than its
// budget of tables mapped (each is one of the process's limited mappings), and every row is
// stored all the same, a late one of an earlier second after that second's others.
TEST_F(ProfilerDataTest, StoringKeepsAtMostTheBudgetOfTablesMappedAndEveryRow) {
    constexpr int kChannels = 600;
    constexpr int kCounters = 200;
    std::unique_ptr<ProfilerData> store = CreateStore();
    // Each second writes 600 activity tables and 200 counter tables, eight times this budget, so
    // tables have to be closed and mapped again as the writing goes on.
    store->writeTableBudget = 100;
    // The page preparer lets go of closed tables on its own thread, later under load: the
    // count here is of the writer's own tables.
    store->preparePagesAhead = false;
    ASSERT_TRUE(store->AddRecurringActivity(0, "Tick", 0));
    for (int channel = 0; channel < kChannels; ++channel)
        ASSERT_TRUE(store->AddActivityChannel(static_cast<uint16_t>(channel), "Thread", 0));
    for (int counter = 0; counter < kCounters; ++counter)
        ASSERT_TRUE(store->AddCounter(static_cast<uint16_t>(counter), "Load", 0));
    int mostMapped = 0;
    uint64_t nextID = 1;
    for (int64_t second = 1; second <= 2; ++second) {
        for (int channel = 0; channel < kChannels; ++channel) {
            auto const id = static_cast<uint16_t>(channel);
            Time const start(second * kSecond + channel);
            // Odd channels take recurring activities, even ones named.
            ASSERT_TRUE(channel % 2 == 1 ? store->ActivityStarted(id, nextID, start, 0)
                                         : store->ActivityStarted(id, nextID, start, "Job", 0));
            ASSERT_TRUE(store->ActivityStopped(id, nextID++, start + Time(100)));
            // Counter 0 of second 2 falls on the boundary, which the bucket of second 1 could also
            // hold. The activity just stored runs past it and has already made the bucket of
            // second 2, and the value is expected there: the check after loading wants one value
            // per counter in each second.
            if (channel < kCounters) {
                ASSERT_TRUE(store->AddCounterValue(id, start, static_cast<float>(channel)));
            }
            // Each count reads the process's whole list of mappings, so it is taken at every 25th
            // channel, 24 times for each second.
            if (channel % 25 == 0)
                mostMapped = std::max(mostMapped, MappingsUnder(Cache()));
        }
    }
    // A late activity of the first second maps its table again.
    ASSERT_TRUE(store->ActivityStarted(0, nextID, Time(kSecond + 500), "Late", 0));
    ASSERT_TRUE(store->ActivityStopped(0, nextID, Time(kSecond + 600)));
    mostMapped = std::max(mostMapped, MappingsUnder(Cache()));
    // The budget, and the store's own tables: strings, the live tables, flows and markers.
    EXPECT_LE(mostMapped, 100 + 16);
    store.reset();

    std::unique_ptr<ProfilerData> loaded = LoadCopy();
    ASSERT_EQ(loaded->buckets.size(), 2u);
    for (std::unique_ptr<DataBucket>& bucket : loaded->buckets) {
        int64_t const second = bucket->timespan.start.GetNanos() / kSecond;
        SCOPED_TRACE(second);
        ASSERT_EQ(bucket->activityChannels.size(), static_cast<size_t>(kChannels));
        for (ActivityChannelData& channel : bucket->activityChannels) {
            std::vector<ActivityValue> const named = Rows(channel.named);
            std::vector<RecurringActivityValue> const recurring = Rows(channel.recurring);
            int64_t const start = second * kSecond + channel.channelID;
            if (channel.channelID % 2 == 1) {
                ASSERT_EQ(recurring.size(), 1u) << channel.channelID;
                EXPECT_TRUE(named.empty());
                EXPECT_EQ(recurring[0].start, start);
                EXPECT_EQ(recurring[0].duration, 100);
            } else {
                // Channel 0 has two rows in second 1: "Job", then the late one, appended after it
                // although its table had to be found again.
                size_t const expected = channel.channelID == 0 && second == 1 ? 2u : 1u;
                ASSERT_EQ(named.size(), expected) << channel.channelID;
                EXPECT_TRUE(recurring.empty());
                EXPECT_EQ(named[0].start, start);
                EXPECT_EQ(named[0].duration, 100);
                if (expected == 2) {
                    EXPECT_EQ(NameAt(*loaded, named[1].nameOffset), "Late");
                }
            }
            // Each table is closed once it is read, so the hundreds of tables of a loaded session
            // aren't all left mapped by the checks.
            channel.named.Close();
            channel.recurring.Close();
        }
        ASSERT_EQ(bucket->counters.size(), static_cast<size_t>(kCounters));
        for (CounterData& counter : bucket->counters) {
            std::vector<CounterValue> const values = Rows(counter.values);
            ASSERT_EQ(values.size(), 1u) << counter.counterID;
            EXPECT_EQ(values[0].value, static_cast<float>(counter.counterID));
            counter.values.Close();
        }
    }
}

// With the process's mappings used up, a write fails as on a full disk: one log line, the
// writes before it whole, and no failed allocation elsewhere.
TEST_F(ProfilerDataTest, RunningOutOfMappingsFailsAWriteAndKeepsWhatWasStored) {
    // The limit belongs to the whole process, and an ASSERT leaves the test early. The destructor
    // puts the old limit back on every way out, so later tests don't run under this one.
    struct LimitRestorer {
        uint64_t previous = MappedFile::GetLiveLimit();
        ~LimitRestorer() { MappedFile::SetLiveLimit(previous); }
    } const restorer;
    std::unique_ptr<ProfilerData> store = CreateStore();
    // A budget far above the 500 tables written keeps the store from closing tables to stay within
    // it, so the limit on mappings is what stops the writing.
    store->writeTableBudget = 10'000;
    for (int channel = 0; channel < 500; ++channel)
        ASSERT_TRUE(store->AddActivityChannel(static_cast<uint16_t>(channel), "Thread", 0));
    // Set after the channels are registered, so the 40 mappings left are there for the bucket and
    // its tables.
    MappedFile::SetLiveLimit(MappedFile::GetLiveCount() + 40);
    LogCapture log;
    int stored = 0;
    bool failed = false;
    // The loop ends at the first failure, which is why one log line is expected below.
    for (int channel = 0; channel < 500 && !failed; ++channel) {
        auto const id = static_cast<uint16_t>(channel);
        // Either call may report the failure. If the start fails, the stop isn't tried.
        failed = !store->ActivityStarted(id, 1, Time(kSecond + channel), "Job", 0) ||
                 !store->ActivityStopped(id, 1, Time(kSecond + channel + 10));
        stored += failed ? 0 : 1;
    }
    EXPECT_TRUE(failed);
    // Fewer than 40 activities may fit, as the new bucket maps tables of its own besides one for
    // each channel.
    EXPECT_GE(stored, 30);
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_NE(log.texts[0].find("files are mapped, as many as the process may map."), std::string::npos)
        << log.texts[0];
    store.reset();
    // Loading maps files too, so the limit is lifted first.
    MappedFile::SetLiveLimit(restorer.previous);

    std::unique_ptr<ProfilerData> loaded = LoadCopy();
    ASSERT_EQ(loaded->buckets.size(), 1u);
    int rows = 0;
    for (ActivityChannelData& channel : loaded->buckets[0]->activityChannels) {
        rows += static_cast<int>(Rows(channel.named).size());
        channel.named.Close();
    }
    // Equal counts show that the failed write left no partial row and that no stored one was lost.
    EXPECT_EQ(rows, stored);
}

TEST_F(ProfilerDataTest, StoredSessionLoadsWithTheSameRowsNamesAndBounds) {
    {
        std::unique_ptr<ProfilerData> store = CreateStore();
        store->AddCounter(1, "Memory", 0);
        store->AddActivityChannel(2, "Main", 0);
        store->AddRecurringActivity(0, "Frame", 0);
        store->AddCounterValue(1, Time(1 * kSecond), 5.0f);
        store->ActivityStarted(2, 1, Time(4 * kSecond), "Load", 0);
        store->ActivityStarted(2, 2, Time(4'100'000'000), 0u);
        store->ActivityStopped(2, 2, Time(4'150'000'000));
        store->ActivityStopped(2, 1, Time(4'200'000'000));
    }
    std::unique_ptr<ProfilerData> loaded = LoadCopy();
    EXPECT_EQ(loaded->minTime.load(), 1 * kSecond);
    // The upper bound is the end of the "Load" activity, 4 s + 200'000'000 ns, not the latest
    // start.
    EXPECT_EQ(loaded->maxTime.load(), 4'200'000'000);
    EXPECT_GT(loaded->strings.GetUsedSize(), 1u);

    std::vector<LiveCounter> const counters = Rows(loaded->liveCounters);
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(NameAt(*loaded, counters[0].nameOffset), "Memory");
    std::vector<LiveActivityChannel> const channels = Rows(loaded->liveChannels);
    ASSERT_EQ(channels.size(), 1u);
    EXPECT_EQ(NameAt(*loaded, channels[0].nameOffset), "Main");
    EXPECT_EQ(channels[0].depth, 2);
    // The open lists are indexed by channel ID. After a load, channel 2 must be known to have its
    // row in the live table already.
    EXPECT_TRUE(loaded->openActivities.at(2).hasRow);
    EXPECT_EQ(NameAt(*loaded, Rows(loaded->liveRecurring).at(0).nameOffset), "Frame");

    ASSERT_EQ(loaded->buckets.size(), 2u);
    // The bucket is chosen by its start time, so the check doesn't depend on the order in which a
    // load finds the folders.
    DataBucket* second4 = loaded->buckets[0]->timespan.start == Time(4 * kSecond) ? loaded->buckets[0].get()
                                                                                 : loaded->buckets[1].get();
    ASSERT_EQ(second4->activityChannels.size(), 1u);
    std::vector<ActivityValue> const named = Rows(second4->activityChannels[0].named);
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(NameAt(*loaded, named[0].nameOffset), "Load");
    EXPECT_EQ(named[0].duration, 200'000'000);
    std::vector<RecurringActivityValue> const recurring = Rows(second4->activityChannels[0].recurring);
    ASSERT_EQ(recurring.size(), 1u);
    EXPECT_EQ(recurring[0].level, 1);
}

TEST_F(ProfilerDataTest, LoadRefusesAnotherMajorVersion) {
    // The returned store is dropped at once. What stays is a folder of files written under the
    // first version, before the running version is changed.
    CreateStore();
    Version other = StoreTestVersion();
    other.major = 3;
    SetRunningVersion(other);
    LogCapture log;
    // Starts as true, so the false expected below can come only from the load itself.
    bool loaded = true;
    LoadCopy(&loaded);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(log.texts.size(), 1u);
}

// A full disk, stood in for by a file size limit: the write that can't grow its file fails,
// and everything stored before it stays readable.
TEST_F(ProfilerDataTest, GrowthFailureIsReportedAndKeepsWhatWasStored) {
    std::unique_ptr<ProfilerData> store = CreateStore();
    store->AddActivityChannel(1, "Main", 0);
    store->ActivityStarted(1, 1, Time(1), "first", 0);
    ASSERT_TRUE(store->ActivityStopped(1, 1, Time(2)));

    rlimit const previous = [] { rlimit limit{}; getrlimit(RLIMIT_FSIZE, &limit); return limit; }();
    // Writing past the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
    // it lets the call fail with an error that the store can report.
    auto const previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    // The soft limit alone is lowered. A process may raise that again up to its hard limit without
    // special rights, which the restoring call below needs.
    limited.rlim_cur = 2 * kCachePageSize;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    LogCapture log;
    bool failed = false;
    // Starts at 1 for the row stored before the limit was set. A failed attempt adds nothing, so
    // the count must equal the rows found at the end.
    uint64_t stored = 1;
    for (uint64_t id = 2; id < 10000 && !failed; ++id) {
        failed = !store->ActivityStarted(1, id, Time(3), "name", 0) || !store->ActivityStopped(1, id, Time(4));
        stored += failed ? 0 : 1;
    }
    // The limit and the handler are put back before the checks, so that a failed ASSERT below
    // can't leave them in force for the tests that follow.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(failed);
    EXPECT_FALSE(log.texts.empty());
    std::vector<ActivityValue> const rows = Rows(store->buckets.at(0)->FindOrCreateActivityChannelData(1).named);
    ASSERT_EQ(rows.size(), stored);
    EXPECT_EQ(NameAt(*store, rows[0].nameOffset), "first");
    EXPECT_EQ(NameAt(*store, rows.back().nameOffset), "name");
}

}  // namespace
}  // namespace kesh::test
