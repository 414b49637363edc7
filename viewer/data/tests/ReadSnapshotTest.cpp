#include "viewer/data/DataBucket.h"
#include "viewer/data/ProfilerDataUploader.h"
#include "viewer/data/tests/ReadSnapshotTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kesh::test {
namespace {

constexpr int64_t kGlobal = -1;  // stands for "Global/" in the tables below

std::vector<int64_t> BucketStarts(ProfilerDataReader const& reader) {
    std::vector<int64_t> starts;
    for (DataBucketReader const& bucket : reader.buckets)
        starts.push_back(bucket.timespan.end == Time::Max() ? kGlobal : bucket.timespan.start.GetNanos());
    return starts;
}

TEST_F(ReadSnapshotTest, BucketsAreVisibleOnlyWhenTheirSpansOverlapTheFilters) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    Activity(1, 2 * kSecond + 100 * kMilli, 2 * kSecond + 200 * kMilli, "A");
    Activity(1, 3 * kSecond + 100 * kMilli, 3 * kSecond + 200 * kMilli, "B");
    // Buckets are created in the order 2 s, 3 s, 1 s: the snapshot lists them by start.
    Activity(1, 1 * kSecond + 100 * kMilli, 1 * kSecond + 200 * kMilli, "C");

    struct Case {
        int64_t start, end;
        std::vector<int64_t> buckets;
    };
    Case const cases[] = {
        {2 * kSecond, 3 * kSecond, {kGlobal, 2 * kSecond}},  // touching seconds 1 and 3 are not visible
        {0, kSecond, {kGlobal}},
        {kSecond + 1, 3 * kSecond + 1, {kGlobal, kSecond, 2 * kSecond, 3 * kSecond}},
        {-kSecond, 0, {}},  // "Global/" starts at 0
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.start);
        ProfilerDataReader const reader = Build(Filter(c.start, c.end, {1}));
        EXPECT_EQ(BucketStarts(reader), c.buckets);
    }

    // The last build showed nothing: every bucket closed its tables and let its buffer go.
    for (std::unique_ptr<DataBucket> const& bucket : store->buckets) {
        EXPECT_FALSE(bucket->activityChannels.at(0).named.IsOpen());
        EXPECT_EQ(bucket->activityChannels.at(0).vertices.GetID(), 0u);
        EXPECT_FALSE(bucket->flows.IsOpen());
    }
}

TEST_F(ReadSnapshotTest, UploadsABucketOnlyWhenItsVisibleChannelsChange) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddActivityChannel(2, "Worker", 0));
    ASSERT_TRUE(store->AddRecurringActivity(0, "Tick", 0x123456));
    // Second 5 starts past 2^32 ns, so the upper halves of the times are not zero.
    int64_t const base = 5 * kSecond;
    Activity(1, base + 10, base + 40, "Named");
    Recurring(1, base + 50, base + 70, 0);
    Activity(2, base + 100, base + 300, "Other");
    DataVisibilityFilter const both = Filter(base, base + kSecond, {1, 2});

    // 1. The first build uploads both channels into one buffer: channel 1's recurring row,
    //    then its named row, then channel 2.
    ProfilerDataReader const first = Build(both);
    DataBucketReader const* bucket = FindBucket(first, base);
    ASSERT_NE(bucket, nullptr);
    DataBucketReader::ActivityData const one = bucket->GetActivityData(1);
    DataBucketReader::ActivityData const two = bucket->GetActivityData(2);
    ASSERT_NE(one.vertices.GetID(), 0u);
    EXPECT_EQ(two.vertices.GetID(), one.vertices.GetID());
    EXPECT_EQ(two.vertices.offset, one.vertices.offset + 2 * sizeof(ActivityVertex));
    std::vector<ActivityVertex> const vertices = Vertices(one);
    ASSERT_EQ(vertices.size(), 2u);
    LiveRecurringActivity const& tick = first.liveRecurringActivities[0];
    EXPECT_EQ(vertices[0].startUpper, static_cast<uint32_t>(static_cast<uint64_t>(base + 50) >> 32));
    EXPECT_EQ(vertices[0].startLower, static_cast<uint32_t>(base + 50));
    EXPECT_EQ(vertices[0].durationLower, 20u);
    EXPECT_EQ(vertices[0].durationUpper, 0u);
    EXPECT_EQ(std::vector<uint8_t>(vertices[0].colour, vertices[0].colour + 3),
              std::vector<uint8_t>(tick.colour, tick.colour + 3));
    EXPECT_EQ(vertices[1].startLower, static_cast<uint32_t>(base + 10));
    EXPECT_EQ(vertices[1].colour[0], one.activities[0].colour[0]);
    EXPECT_EQ(Vertices(two).at(0).durationLower, 200u);
    EXPECT_EQ(transfers.GetFinishedUploadCount(), 1u);

    // 2. Without new rows the next build uploads nothing and points at the same buffer.
    ProfilerDataReader second = Build(both);
    EXPECT_EQ(transfers.GetFinishedUploadCount(), 1u);
    EXPECT_EQ(FindBucket(second, base)->GetActivityData(2).vertices.GetID(), two.vertices.GetID());
    EXPECT_EQ(FindBucket(second, base)->GetActivityData(2).vertices.offset, two.vertices.offset);
    EXPECT_FALSE(second.incomplete);

    // 3. One new row in channel 2 uploads the whole bucket into a new buffer; the first
    //    snapshot still draws from the old one, which lives as long as a snapshot holds it.
    Activity(2, base + 400, base + 500, "Other");
    ProfilerDataReader const third = Build(both);
    EXPECT_EQ(transfers.GetFinishedUploadCount(), 2u);
    DataBucketReader::ActivityData const newTwo = FindBucket(third, base)->GetActivityData(2);
    EXPECT_NE(newTwo.vertices.GetID(), two.vertices.GetID());
    EXPECT_EQ(Vertices(newTwo).size(), 2u);
    EXPECT_EQ(Vertices(two).size(), 1u);
    second = ProfilerDataReader();
    transfers.CollectGarbage();
    EXPECT_EQ(transfers.GetVertexBufferCount(), 2u);

    // 4. A channel that leaves the filter lets its buffer go; coming back, it is uploaded
    //    again.
    ProfilerDataReader const onlyTwo = Build(Filter(base, base + kSecond, {2}));
    EXPECT_EQ(transfers.GetFinishedUploadCount(), 2u);
    EXPECT_EQ(FindBucket(onlyTwo, base)->GetActivityData(1).vertices.GetID(), 0u);
    EXPECT_TRUE(FindBucket(onlyTwo, base)->GetActivityData(1).activities.empty());
    ProfilerDataReader const again = Build(both);
    EXPECT_EQ(transfers.GetFinishedUploadCount(), 3u);
    EXPECT_EQ(Vertices(FindBucket(again, base)->GetActivityData(1)).size(), 2u);
}

TEST_F(ReadSnapshotTest, EmptyListsSelectNothingAndMarkersFollowTheirSwitch) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddCounter(7, "Memory", 0));
    Activity(1, kSecond + 10, kSecond + 20, "A");
    ASSERT_TRUE(store->AddCounterValue(7, Time(kSecond + 30), 4.0f));
    DataBucket* second = store->FindOrCreateBucket({Time(kSecond + 40), Time(kSecond + 40)});
    ASSERT_TRUE(second->AddMarker(Time(kSecond + 40), "Mark"));
    FlowValue* flow = second->flows.Append();
    ASSERT_NE(flow, nullptr);
    flow->startTime = kSecond + 50;
    flow->stopTime = kSecond + 60;

    ProfilerDataReader const shown = Build(Filter(kSecond, 2 * kSecond, {1}, {7}, true));
    ASSERT_NE(FindBucket(shown, kSecond), nullptr);
    EXPECT_EQ(FindBucket(shown, kSecond)->markers.size(), 1u);
    EXPECT_EQ(FindBucket(shown, kSecond)->counterValues.at(7).size(), 1u);
    EXPECT_EQ(transfers.GetFinishedUploadCount(), 1u);

    ProfilerDataReader const hidden = Build(Filter(kSecond, 2 * kSecond, {}, {}, false));
    DataBucketReader const* bucket = FindBucket(hidden, kSecond);
    ASSERT_NE(bucket, nullptr);
    EXPECT_TRUE(bucket->activityChannels.empty());
    EXPECT_TRUE(bucket->counterValues.empty());
    EXPECT_TRUE(bucket->markers.empty());
    EXPECT_EQ(bucket->flows.size(), 1u);
    EXPECT_EQ(store->buckets.at(0)->activityChannels.at(0).vertices.GetID(), 0u);
    EXPECT_EQ(transfers.GetFinishedUploadCount(), 1u);
    EXPECT_FALSE(hidden.incomplete);
}

// The timeline finds a pixel column's markers by binary search over the time order; the
// rows come as the program or the file sent them, late ones among them.
TEST_F(ReadSnapshotTest, MarkersReadInTimeOrderAsTheyArrive) {
    struct Step {
        std::vector<int64_t> added;     // times within the second, the texts "0", "1", ... by row
        bool stored;                    // whether the rows are in time order
        std::vector<std::string> texts; // in time order
    };
    Step const steps[] = {
        {{10, 20, 20, 30}, true, {"0", "1", "2", "3"}},
        {{40}, true, {"0", "1", "2", "3", "4"}},
        {{}, true, {"0", "1", "2", "3", "4"}},
        // Equal times keep their rows' order: 1 and 2 before the late 7 at 20.
        {{25, 5, 20}, false, {"6", "0", "1", "2", "7", "5", "3", "4"}},
        {{50, 1}, false, {"9", "6", "0", "1", "2", "7", "5", "3", "4", "8"}},
    };
    DataBucket* const bucket = store->FindOrCreateBucket({Time(kSecond), Time(kSecond)});
    ASSERT_NE(bucket, nullptr);
    int row = 0;
    std::vector<ProfilerDataReader> readers;
    for (Step const& step : steps) {
        SCOPED_TRACE(step.texts.size());
        for (int64_t const at : step.added)
            ASSERT_TRUE(bucket->AddMarker(Time(kSecond + at), std::to_string(row++).c_str()));
        readers.push_back(Build(Filter(kSecond, 2 * kSecond, {}, {}, true)));
        DataBucketReader const* shown = FindBucket(readers.back(), kSecond);
        ASSERT_NE(shown, nullptr);
        ASSERT_EQ(shown->markers.size(), step.texts.size());
        EXPECT_EQ(shown->markerOrder == nullptr, step.stored);
        std::vector<std::string> texts;
        for (size_t i = 0; i < shown->markers.size(); ++i)
            texts.emplace_back(shown->GetMarkerInTimeOrder(i).GetText());
        EXPECT_EQ(texts, step.texts);
    }
    // An earlier snapshot keeps the order it was built with.
    DataBucketReader const* earlier = FindBucket(readers[3], kSecond);
    ASSERT_NE(earlier, nullptr);
    ASSERT_NE(earlier->markerOrder, nullptr);
    EXPECT_EQ(earlier->markerOrder->size(), 8u);
    EXPECT_EQ(earlier->GetMarkerInTimeOrder(7).GetText(), "4");
}

TEST_F(ReadSnapshotTest, UploaderPacksSmallRegionsAndGivesLargeOnesABufferOfTheirOwn) {
    constexpr uint64_t kShared = ProfilerDataUploader::kSharedBytes;
    ProfilerDataUploader uploader(transfers);
    EXPECT_EQ(uploader.AcquireRegion(0).size, 0u);
    EXPECT_EQ(transfers.GetStagingBufferCount(), 0u);

    // 16 MiB + 1 byte: a buffer of its own; the shared one is not touched.
    StagingBufferRegion const large = uploader.AcquireRegion(kShared + 1);
    EXPECT_NE(large.staging.GetID(), 0u);
    EXPECT_GE(large.size, kShared + 1);
    EXPECT_EQ(large.offset, 0u);
    EXPECT_EQ(uploader.staging.GetID(), 0u);
    EXPECT_EQ(uploader.used, 0u);

    // Exactly 16 MiB fits the empty shared buffer, which is asked for 12 bytes larger.
    StagingBufferRegion const whole = uploader.AcquireRegion(kShared);
    EXPECT_EQ(whole.staging.GetID(), uploader.staging.GetID());
    EXPECT_GE(uploader.stagingSize, ProfilerDataUploader::kSharedRequest);
    EXPECT_EQ(whole.size, kShared);
    EXPECT_EQ(uploader.used, kShared);
    EXPECT_FALSE(uploader.exhausted);

    // Nothing more fits; the failed request sets the flag.
    EXPECT_EQ(uploader.AcquireRegion(1).size, 0u);
    EXPECT_TRUE(uploader.exhausted);

    // Small regions are packed back to back without alignment.
    ProfilerDataUploader packed(transfers);
    StagingBufferRegion const a = packed.AcquireRegion(5);
    StagingBufferRegion const b = packed.AcquireRegion(24);
    EXPECT_EQ(b.offset, 5u);
    EXPECT_EQ(b.data, a.data + 5);
    EXPECT_EQ(b.staging.GetID(), a.staging.GetID());
}

// When a bucket can't be uploaded, its channels keep the earlier buffer: the snapshot must
// not show more rows than that buffer holds, and asks for a rebuild.
TEST_F(ReadSnapshotTest, ASkippedUploadNeverShowsMoreRowsThanTheBufferHolds) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    Activity(1, kSecond + 10, kSecond + 20, "A");
    DataVisibilityFilter const filter = Filter(kSecond, 2 * kSecond, {1});
    ProfilerDataReader const first = Build(filter);
    uint64_t const buffer = FindBucket(first, kSecond)->GetActivityData(1).vertices.GetID();

    Activity(1, kSecond + 30, kSecond + 40, "B");
    transfers.CollectGarbage();
    transfers.SetStagingLimit(0);
    LogCapture log;
    ProfilerDataReader const starved = Build(filter);
    EXPECT_TRUE(starved.incomplete);
    DataBucketReader::ActivityData const data = FindBucket(starved, kSecond)->GetActivityData(1);
    EXPECT_EQ(data.vertices.GetID(), buffer);
    EXPECT_EQ(data.activities.size(), 1u);
    EXPECT_EQ(Vertices(data).size(), 1u);

    transfers.SetStagingLimit(~uint64_t{0});
    ProfilerDataReader const rebuilt = Build(filter);
    EXPECT_FALSE(rebuilt.incomplete);
    EXPECT_EQ(Vertices(FindBucket(rebuilt, kSecond)->GetActivityData(1)).size(), 2u);
}

// Two buckets of 9.6 MiB of records each, more than the 16 MiB shared buffer of a build holds.
class TwoLargeBucketsTest : public ReadSnapshotTest {
protected:
    static constexpr int64_t kRows = 400'000;

    TwoLargeBucketsTest() {
        EXPECT_TRUE(store->AddActivityChannel(1, "Main", 0));
        EXPECT_TRUE(store->AddRecurringActivity(0, "Tick", 0));
        for (int64_t second = 1; second <= 2; ++second) {
            for (int64_t i = 0; i < kRows; ++i)
                Recurring(1, second * kSecond + i * 2, second * kSecond + i * 2 + 1, 0);
        }
    }

    static int64_t VertexStart(ActivityVertex const& vertex) {
        return static_cast<int64_t>((uint64_t{vertex.startUpper} << 32) | vertex.startLower);
    }

    DataVisibilityFilter const filter = Filter(kSecond, 3 * kSecond, {1});
};

// Uploads left unfinished hold their staging memory: the second bucket does not fit, the
// build is incomplete, and the next build uploads only that one.
TEST_F(TwoLargeBucketsTest, ExhaustedStagingMarksTheSnapshotIncompleteAndTheNextBuildCompletesIt) {
    std::vector<TransferHandle<VertexHandle>> started;
    ProfilerDataReader const first = store->CreateReadProxy(transfers, filter, &started);
    for (TransferHandle<VertexHandle> const& transfer : started)
        transfers.FinishTransfer(transfer);
    EXPECT_TRUE(first.incomplete);
    EXPECT_NE(FindBucket(first, kSecond)->GetActivityData(1).vertices.GetID(), 0u);
    DataBucketReader::ActivityData const skipped = FindBucket(first, 2 * kSecond)->GetActivityData(1);
    EXPECT_EQ(skipped.vertices.GetID(), 0u);  // not drawn; the rows are there for other readers
    EXPECT_EQ(skipped.recurringActivities.size(), static_cast<size_t>(kRows));
    EXPECT_EQ(transfers.GetFinishedUploadCount(), 1u);

    started.clear();
    ProfilerDataReader const second = store->CreateReadProxy(transfers, filter, &started);
    for (TransferHandle<VertexHandle> const& transfer : started)
        transfers.FinishTransfer(transfer);
    EXPECT_FALSE(second.incomplete);
    EXPECT_EQ(transfers.GetFinishedUploadCount(), 2u);
    EXPECT_EQ(Vertices(FindBucket(second, 2 * kSecond)->GetActivityData(1)).size(), static_cast<size_t>(kRows));
}

// A build that finishes each upload as it goes (a file's source) hands the shared buffer out
// again once a copy is done: both buckets go up in one build, through one staging buffer.
// With one bucket a build, every build waits for the frame drawn from the one before.
TEST_F(TwoLargeBucketsTest, FinishedUploadsHandTheSharedBufferOutAgain) {
    ProfilerDataReader const reader = Build(filter);
    EXPECT_FALSE(reader.incomplete);
    EXPECT_EQ(transfers.GetFinishedUploadCount(), 2u);
    EXPECT_EQ(transfers.GetStagingBufferCount(), 1u);
    for (int64_t second = 1; second <= 2; ++second) {
        std::vector<ActivityVertex> const vertices = Vertices(FindBucket(reader, second * kSecond)->GetActivityData(1));
        ASSERT_EQ(vertices.size(), static_cast<size_t>(kRows));
        // Each bucket's own records, not the other's written over them.
        EXPECT_EQ(VertexStart(vertices.front()), second * kSecond);
        EXPECT_EQ(VertexStart(vertices.back()), second * kSecond + (kRows - 1) * 2);
    }
}

TEST_F(ReadSnapshotTest, ABuildStopsAfterTheBucketThatSpendsTheUploadBudget) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    for (int64_t second = 1; second <= 3; ++second)
        Activity(1, second * kSecond + 10, second * kSecond + 20, "A");
    DataVisibilityFilter const filter = Filter(kSecond, 4 * kSecond, {1});
    store->uploadBudget = Time(0);
    ProfilerDataReader const first = Build(filter);
    EXPECT_TRUE(first.incomplete);
    EXPECT_EQ(BucketStarts(first), (std::vector<int64_t>{kGlobal, kSecond}));
    // The uploaded bucket costs nothing the next time: the build moves on to the next one.
    ProfilerDataReader const second = Build(filter);
    EXPECT_EQ(BucketStarts(second), (std::vector<int64_t>{kGlobal, kSecond, 2 * kSecond}));
    store->uploadBudget = Time::Max();
    ProfilerDataReader const third = Build(filter);
    EXPECT_FALSE(third.incomplete);
    EXPECT_EQ(BucketStarts(third), (std::vector<int64_t>{kGlobal, kSecond, 2 * kSecond, 3 * kSecond}));
    EXPECT_EQ(transfers.GetFinishedUploadCount(), 3u);
}

// A bucket that a build skips for its upload budget is in view all the same: once the view
// moves on, it gives back its buffer and mappings as every bucket that leaves the view does.
TEST_F(ReadSnapshotTest, BucketsSkippedForTheUploadBudgetAreReleasedWhenTheViewMovesOn) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    for (int64_t second = 1; second <= 4; ++second)
        Activity(1, second * kSecond + 10, second * kSecond + 20, "A");
    // Seconds 3 and 4 are uploaded; then a budget of one bucket uploads second 1 and skips
    // the rest.
    Build(Filter(3 * kSecond, 5 * kSecond, {1}));
    store->uploadBudget = Time(0);
    ProfilerDataReader const partial = Build(Filter(kSecond, 5 * kSecond, {1}));
    EXPECT_TRUE(partial.incomplete);
    EXPECT_EQ(BucketStarts(partial), (std::vector<int64_t>{kGlobal, kSecond}));

    Build(Filter(10 * kSecond, 11 * kSecond, {1}));
    std::vector<int64_t> held;
    for (std::unique_ptr<DataBucket> const& bucket : store->buckets) {
        ActivityChannelData const& channel = bucket->activityChannels.at(0);
        if (channel.vertices.GetID() != 0 || channel.named.IsOpen() || channel.recurring.IsOpen())
            held.push_back(bucket->timespan.start.GetNanos());
    }
    EXPECT_EQ(held, std::vector<int64_t>{});
}

// The record bytes a snapshot's channel draws, in drawing order: every recurring record, then
// every named one, across the parts its bucket was uploaded in.
std::vector<uint8_t> DrawnRecords(TransferManagerMemory const& transfers, DataBucketReader::ActivityData const& data) {
    std::vector<uint8_t> recurring;
    std::vector<uint8_t> named;
    data.ForEachVertexChunk([&](DataBucketReader::VertexChunk const& chunk) {
        std::span<uint8_t const> const bytes = transfers.GetVertexData(chunk.vertices);
        size_t const recurringBytes = chunk.recurringCount * sizeof(ActivityVertex);
        size_t const namedBytes = chunk.namedCount * sizeof(ActivityVertex);
        EXPECT_GE(bytes.size(), recurringBytes + namedBytes);
        if (bytes.size() < recurringBytes + namedBytes)
            return;
        recurring.insert(recurring.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(recurringBytes));
        named.insert(named.end(), bytes.begin() + static_cast<ptrdiff_t>(recurringBytes),
                     bytes.begin() + static_cast<ptrdiff_t>(recurringBytes + namedBytes));
    });
    recurring.insert(recurring.end(), named.begin(), named.end());
    return recurring;
}

// A bucket that grows while it is shown keeps an upload once it holds enough records, and
// later builds upload only the rows after it. Every snapshot draws the records one upload of
// its rows would hold, and keeps drawing them while the bucket grows on.
TEST_F(ReadSnapshotTest, AGrowingBucketUploadsOnlyTheRowsAfterItsKeptUploads) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddActivityChannel(2, "Worker", 0));
    ASSERT_TRUE(store->AddRecurringActivity(0, "Tick", 0x123456));
    store->uploadKeepRows = 4;
    DataVisibilityFilter const both = Filter(kSecond, 2 * kSecond, {1, 2});
    int64_t at = kSecond;
    // Per round three rows: a named and a recurring one in channel 1, a named one in channel 2.
    auto grow = [&](int rounds) {
        for (int i = 0; i < rounds; ++i, at += 10) {
            Activity(1, at, at + 5, "A");
            Recurring(1, at + 6, at + 8, 0);
            Activity(2, at + 1, at + 9, "B");
        }
    };
    // Records of the build's upload: channel 1 comes first in its buffer.
    auto uploaded = [&](ProfilerDataReader const& reader) {
        return transfers.GetVertexData(FindBucket(reader, kSecond)->GetActivityData(1).vertices).size() /
               sizeof(ActivityVertex);
    };
    auto parts = [&](ProfilerDataReader const& reader, uint16_t channel) {
        size_t count = 0;
        FindBucket(reader, kSecond)->GetActivityData(channel).ForEachVertexChunk([&](auto const&) { ++count; });
        return count;
    };

    // Each step grows the bucket, builds, and says what went up and in how many parts the
    // channels' records lie.
    struct Step {
        int rounds;
        uint64_t uploads;  // in all so far
        size_t records;    // of the last upload
        size_t parts;
    };
    Step const steps[] = {
        {1, 1, 3, 1},  // the first upload
        {1, 2, 6, 1},  // 3 records are too few to keep: all rows again
        {1, 3, 3, 2},  // the 6 are kept: only the new rows
        {0, 3, 3, 2},  // nothing new, nothing up
        {2, 4, 9, 2},  // 3 too few again: the rows after the kept 6
        {1, 5, 3, 3},
    };
    std::vector<ProfilerDataReader> snapshots;
    std::vector<std::vector<uint8_t>> drawnThen[2];
    for (Step const& step : steps) {
        SCOPED_TRACE(snapshots.size());
        grow(step.rounds);
        snapshots.push_back(Build(both));
        ProfilerDataReader const& reader = snapshots.back();
        EXPECT_EQ(transfers.GetFinishedUploadCount(), step.uploads);
        EXPECT_EQ(uploaded(reader), step.records);
        EXPECT_EQ(parts(reader, 1), step.parts);
        EXPECT_EQ(parts(reader, 2), step.parts);
        for (uint16_t const channel : {uint16_t{1}, uint16_t{2}})
            drawnThen[channel - 1].push_back(DrawnRecords(transfers, FindBucket(reader, kSecond)->GetActivityData(channel)));
    }

    // Each snapshot still draws what it drew at its build, and that is what one upload of its
    // rows draws: the first rows of each table of a channel uploaded whole.
    Build(Filter(kSecond, 2 * kSecond, {}));
    store->uploadKeepRows = ~uint64_t{0};
    ProfilerDataReader const whole = Build(both);
    EXPECT_EQ(parts(whole, 1), 1u);
    for (size_t i = 0; i < snapshots.size(); ++i) {
        SCOPED_TRACE(i);
        for (uint16_t const channel : {uint16_t{1}, uint16_t{2}}) {
            DataBucketReader::ActivityData const data = FindBucket(snapshots[i], kSecond)->GetActivityData(channel);
            DataBucketReader::ActivityData const wholeData = FindBucket(whole, kSecond)->GetActivityData(channel);
            std::vector<uint8_t> const all = DrawnRecords(transfers, wholeData);
            auto const records = [&all](size_t first, size_t count) {
                return std::vector<uint8_t>(all.begin() + static_cast<ptrdiff_t>(first * sizeof(ActivityVertex)),
                                            all.begin() + static_cast<ptrdiff_t>((first + count) * sizeof(ActivityVertex)));
            };
            std::vector<uint8_t> expected = records(0, data.recurringActivities.size());
            std::vector<uint8_t> const named = records(wholeData.recurringActivities.size(), data.activities.size());
            expected.insert(expected.end(), named.begin(), named.end());
            std::vector<uint8_t> const drawn = DrawnRecords(transfers, data);
            EXPECT_EQ(drawn, drawnThen[channel - 1][i]);
            EXPECT_EQ(drawn, expected);
        }
    }

    // A failed upload lets every part go, and the next build uploads all rows again.
    store->uploadKeepRows = 4;
    grow(3);
    ASSERT_EQ(parts(Build(both), 1), 2u);
    grow(1);
    transfers.SetUploadsFail(true);
    {
        LogCapture log;
        EXPECT_EQ(parts(Build(both), 1), 0u);
    }
    transfers.SetUploadsFail(false);
    ProfilerDataReader const again = Build(both);
    EXPECT_EQ(parts(again, 1), 1u);
    EXPECT_EQ(uploaded(again), 3u * 10);
}

// Each part of a channel's records knows the largest recurring ID of its recurring rows, by
// which a frame tells whether it must look at them: the parts a growing bucket is uploaded in,
// one taken up again with more rows, one without recurring rows, and one upload of all rows.
TEST_F(ReadSnapshotTest, EachUploadedPartKnowsTheLargestRecurringIDOfItsRows) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    store->uploadKeepRows = 4;
    DataVisibilityFilter const shown = Filter(kSecond, 2 * kSecond, {1});
    int64_t at = kSecond;
    // The largest ID of each part, as the chunk says and as its rows say.
    auto largest = [&](ProfilerDataReader const& reader) {
        std::vector<std::pair<uint32_t, uint32_t>> parts;
        DataBucketReader::ActivityData const data = FindBucket(reader, kSecond)->GetActivityData(1);
        data.ForEachVertexChunk([&](DataBucketReader::VertexChunk const& chunk) {
            uint32_t ofRows = 0;
            for (uint64_t i = 0; i < chunk.recurringCount; ++i)
                ofRows = std::max(ofRows, data.recurringActivities[chunk.firstRecurring + i].recurringID);
            parts.emplace_back(chunk.largestRecurringID, ofRows);
        });
        return parts;
    };
    using Parts = std::vector<std::pair<uint32_t, uint32_t>>;
    struct Step {
        std::vector<uint32_t> recurringIDs;
        int named;
        Parts parts;
    };
    Step const steps[] = {
        {{3}, 0, {{3, 3}}},
        {{1, 0, 0}, 0, {{3, 3}}},            // 1 record is too few to keep: all rows again
        {{2}, 0, {{3, 3}, {2, 2}}},          // the 4 are kept: the new row on its own
        {{7, 7, 7}, 0, {{3, 3}, {7, 7}}},    // the new part taken up again with more rows
        {{}, 2, {{3, 3}, {7, 7}, {0, 0}}},   // named rows only
    };
    for (Step const& step : steps) {
        SCOPED_TRACE(at);
        for (uint32_t const id : step.recurringIDs) {
            Recurring(1, at, at + 5, id);
            at += 10;
        }
        for (int i = 0; i < step.named; ++i) {
            Activity(1, at, at + 5, "A");
            at += 10;
        }
        EXPECT_EQ(largest(Build(shown)), step.parts);
    }
    // Hidden, the channel lets its parts go; shown again, all its rows go up in one.
    Build(Filter(kSecond, 2 * kSecond, {}));
    store->uploadKeepRows = ~uint64_t{0};
    EXPECT_EQ(largest(Build(shown)), (Parts{{7, 7}}));
}

TEST_F(ReadSnapshotTest, CounterValuesAtBucketEdges) {
    ASSERT_TRUE(store->AddCounter(7, "Seven", 0));
    ASSERT_TRUE(store->AddCounter(8, "Eight", 0));
    ASSERT_TRUE(store->AddCounter(9, "Nine", 0));
    ASSERT_TRUE(store->AddCounterValue(8, Time(kSecond + 200 * kMilli), 10.0f));
    ASSERT_TRUE(store->AddCounterValue(7, Time(kSecond + 500 * kMilli), 1.0f));
    ASSERT_TRUE(store->AddCounterValue(8, Time(2 * kSecond + 100 * kMilli), 20.0f));  // outside the filter
    ASSERT_TRUE(store->AddCounterValue(9, Time(2 * kSecond + 400 * kMilli), 9.0f));
    ASSERT_TRUE(store->AddCounterValue(7, Time(2 * kSecond + 500 * kMilli), 3.0f));
    // No bucket for second 3.
    ASSERT_TRUE(store->AddCounterValue(7, Time(4 * kSecond + 500 * kMilli), 5.0f));
    ProfilerDataReader const reader = Build(Filter(kSecond, 5 * kSecond, {}, {7, 9}));

    using Pairs = std::vector<std::pair<uint16_t, float>>;
    auto at = [&](int64_t t) {
        Pairs pairs;
        for (CountersValueSnapshot::CounterValuePair const& pair : reader.SnapshotCounterValues(Time(t)))
            pairs.emplace_back(pair.counterID, pair.value);
        return pairs;
    };
    struct Case {
        int64_t t;
        Pairs expected;
    };
    Case const cases[] = {
        {kSecond - 1, {}},                                   // before the filter
        {kSecond, {}},                                       // the first bucket starts empty
        {kSecond + 500 * kMilli, {}},                        // a value at exactly t is not yet in force
        {kSecond + 500 * kMilli + 1, {{7, 1.0f}}},
        {2 * kSecond, {{8, 10.0f}, {7, 1.0f}}},              // the bucket's initial values, 8 included
        {2 * kSecond + 450 * kMilli, {{8, 10.0f}, {7, 1.0f}, {9, 9.0f}}},  // 8 keeps its initial value
        {2 * kSecond + 600 * kMilli, {{8, 10.0f}, {7, 3.0f}, {9, 9.0f}}},
        {3 * kSecond + 500 * kMilli, {}},                    // a second without a bucket
        {4 * kSecond + 600 * kMilli, {{8, 20.0f}, {7, 5.0f}, {9, 9.0f}}},
        {5 * kSecond, {}},                                   // the filter's end
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_EQ(at(c.t), c.expected);
    }
    ASSERT_NE(FindBucket(reader, 2 * kSecond), nullptr);
    EXPECT_EQ(FindBucket(reader, 2 * kSecond)->SnapshotCounterValues(Time(3 * kSecond)).GetSize(), 0u);
}

// A program that keeps many activities open: every snapshot alive holds them all, so they
// are shared between snapshots, not copied into each, and what the store does after a build
// never shows in an older snapshot.
TEST_F(ReadSnapshotTest, SnapshotsShareTheOpenActivitiesAndKeepThemAsBuilt) {
    store->AddActivityChannel(1, "Main", 0);
    constexpr int64_t kOpen = 3000;
    for (int64_t i = 0; i < kOpen; ++i)
        Start(1, i * 10, "work");
    DataVisibilityFilter const filter = Filter(0, kSecond, {1});
    ProfilerDataReader const first = Build(filter);
    ProfilerDataReader const again = Build(filter);
    ASSERT_EQ(first.openActivities.at(1).size(), static_cast<size_t>(kOpen));
    ASSERT_EQ(again.openActivities.at(1).size(), static_cast<size_t>(kOpen));
    // 1. Nothing changed between the builds: the same records, not a copy of them.
    EXPECT_EQ(&first.openActivities.at(1)[0], &again.openActivities.at(1)[0]);
    EXPECT_EQ(&first.openActivities.at(1)[kOpen - 1], &again.openActivities.at(1)[kOpen - 1]);

    // 2. The innermost stops, another starts, the oldest stops: the older snapshots keep
    //    what they had; the next one shares the records that did not move.
    uint64_t const innermost = first.openActivities.at(1)[kOpen - 1].activityID;
    Stop(1, innermost, kOpen * 10);
    uint64_t const started = Start(1, kOpen * 10 + 5, "late");
    ProfilerDataReader const second = Build(filter);
    EXPECT_EQ(&second.openActivities.at(1)[0], &first.openActivities.at(1)[0]);
    Stop(1, first.openActivities.at(1)[0].activityID, kOpen * 10 + 8);
    ProfilerDataReader const third = Build(filter);
    for (ProfilerDataReader const* reader : {&first, &again}) {
        OpenActivityValue const& last = reader->openActivities.at(1)[kOpen - 1];
        EXPECT_EQ(last.activityID, innermost);
        EXPECT_EQ(last.start.GetNanos(), (kOpen - 1) * 10);
        EXPECT_EQ(reader->openActivities.at(1)[0].start.GetNanos(), 0);
    }
    ASSERT_EQ(second.openActivities.at(1).size(), static_cast<size_t>(kOpen));
    EXPECT_EQ(second.openActivities.at(1)[kOpen - 1].activityID, started);
    EXPECT_EQ(second.openActivities.at(1)[0].start.GetNanos(), 0);
    ASSERT_EQ(third.openActivities.at(1).size(), static_cast<size_t>(kOpen - 1));
    EXPECT_EQ(third.openActivities.at(1)[0].start.GetNanos(), 10);
    EXPECT_EQ(third.openActivities.at(1)[kOpen - 2].activityID, started);
    std::vector<uint64_t> visited;
    for (OpenActivityValue const& open : third.openActivities.at(1))
        visited.push_back(open.activityID);
    ASSERT_EQ(visited.size(), static_cast<size_t>(kOpen - 1));
    EXPECT_TRUE(std::is_sorted(visited.begin(), visited.end()));
}

TEST_F(ReadSnapshotTest, AnEmptyStoreGivesAValidEmptySnapshot) {
    struct Recorder : ConstActivityVisitor {
        void VisitRecurringActivity(RecurringActivityValue const&) override { ++calls; }
        void VisitActivity(ActivityValue const&) override { ++calls; }
        void VisitOpenActivity(OpenActivityValue const&) override { ++calls; }
        int calls = 0;
    } recorder;
    ProfilerDataReader const reader = Build(Filter(0, kSecond, {1}, {1}, true));
    EXPECT_EQ(reader.timeBounds.start, Time::Max());
    EXPECT_EQ(reader.timeBounds.end, Time::Min());
    EXPECT_EQ(BucketStarts(reader), std::vector<int64_t>{kGlobal});
    EXPECT_FALSE(reader.incomplete);
    EXPECT_EQ(reader.SnapshotCounterValues(Time(10)).GetSize(), 0u);
    reader.VisitActivitiesInCompletionOrder({Time(0), Time(kSecond)}, 1, recorder);
    EXPECT_EQ(recorder.calls, 0);
    EXPECT_EQ(transfers.GetStagingBufferCount(), 0u);
    EXPECT_TRUE(Build(Filter(-kSecond, 0, {1})).buckets.empty());
}

}  // namespace
}  // namespace kesh::test
