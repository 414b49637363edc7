#include "viewer/data/tests/ReadSnapshotTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::test {
namespace {

// Writes each visit as "<name>" (completed) or "<name>*" (running).
class Recorder : public ConstActivityVisitor {
public:
    explicit Recorder(ProfilerDataReader const& snapshot) : reader(snapshot) {}
    void VisitRecurringActivity(RecurringActivityValue const& activity) override {
        visits.emplace_back(reader.GetName(reader.liveRecurringActivities[activity.recurringID].nameOffset));
    }
    void VisitActivity(ActivityValue const& activity) override { visits.emplace_back(reader.GetName(activity.nameOffset)); }
    void VisitOpenActivity(OpenActivityValue const& activity) override {
        visits.push_back(std::string(reader.GetName(activity.recurringIDOrName)) + "*");
    }

    ProfilerDataReader const& reader;
    std::vector<std::string> visits;
};

class VisitOrderTest : public ReadSnapshotTest {
protected:
    std::vector<std::string> Visit(ProfilerDataReader const& reader, int64_t s, int64_t e, uint16_t channel) {
        Recorder recorder(reader);
        reader.VisitActivitiesInCompletionOrder({Time(s), Time(e)}, channel, recorder);
        return recorder.visits;
    }
};

TEST_F(VisitOrderTest, ActivitiesComeInOrderOfCompletion) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddRecurringActivity(0, "C", 0));
    ASSERT_TRUE(store->AddRecurringActivity(1, "R", 0));
    int64_t const ms = kMilli;
    Activity(1, 1100 * ms, 1200 * ms, "A");
    // A parent and its child that end together: the child first.
    uint64_t const parent = Start(1, 1300 * ms, "P");
    Recurring(1, 1400 * ms, 1500 * ms, 0);
    Stop(1, parent, 1500 * ms);
    // Equal end and level: the recurring row before the named one of the same bucket.
    Recurring(1, 1550 * ms, 1600 * ms, 1);
    Activity(1, 1600 * ms, 1600 * ms, "N");
    // An activity across a second boundary is stored in "Global/" and merged in by its end.
    Activity(1, 1650 * ms, 2100 * ms, "G");
    Activity(1, 2050 * ms, 2060 * ms, "H");
    // Running, nested: the innermost first, after everything that ended before the last time.
    Start(1, 2200 * ms, "O1");
    Start(1, 2300 * ms, "O2");
    ProfilerDataReader const reader = Build(Filter(kSecond, 3 * kSecond, {1}));
    ASSERT_EQ(reader.timeBounds.end, Time(2300 * ms));

    struct Case {
        int64_t s, e;
        std::vector<std::string> expected;
    };
    Case const cases[] = {
        {kSecond, 3 * kSecond, {"A", "C", "P", "R", "N", "H", "G", "O2*", "O1*"}},
        {1200 * ms, 1300 * ms, {}},                // A ends at s, P starts at e
        {1250 * ms, 1450 * ms, {"C", "P"}},        // P covers the whole span
        {2250 * ms, 2300 * ms, {"O1*"}},           // O2 starts at e
        {2300 * ms, 2400 * ms, {}},                // nothing runs past the data's last time
        {0, kSecond, {}},                          // ends at the filter's start
        {3 * kSecond, 4 * kSecond, {}},            // starts at the filter's end
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::to_string(c.s) + ".." + std::to_string(c.e));
        EXPECT_EQ(Visit(reader, c.s, c.e, 1), c.expected);
    }
    EXPECT_TRUE(Visit(reader, kSecond, 3 * kSecond, 2).empty());  // a channel without rows
}

TEST_F(VisitOrderTest, MoreThanThirtyTwoBucketsAreMerged) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    std::vector<std::string> expected;
    std::vector<std::string> names;
    for (int second = 0; second < 40; ++second)
        names.push_back("S" + std::to_string(second));
    // Written newest second first, so the store's list is not in time order.
    for (int second = 39; second >= 0; --second) {
        int64_t const start = (second + 1) * kSecond + 100 * kMilli;
        Activity(1, start, start + 100 * kMilli, names[static_cast<size_t>(second)].c_str());
    }
    Activity(1, 10 * kSecond + 900 * kMilli, 11 * kSecond + 150 * kMilli, "Across");
    for (int second = 0; second < 40; ++second) {
        expected.push_back(names[static_cast<size_t>(second)]);
        if (second == 9)
            expected.push_back("Across");
    }
    ProfilerDataReader const reader = Build(Filter(0, 50 * kSecond, {1}));
    EXPECT_EQ(reader.buckets.size(), 41u);
    EXPECT_EQ(Visit(reader, 0, 50 * kSecond, 1), expected);
}

TEST_F(VisitOrderTest, SecondsBeforeZeroAreReadInTimeOrderLiveAndReloaded) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    ASSERT_TRUE(store->AddCounter(3, "Load", 0));
    int64_t const ms = kMilli;
    // Second -1 holds "Before"; "Early" crosses from second -2 into second -1 and "Across"
    // from second 0 into second 1, so both sit in "Global/", which starts at 0 and yet holds
    // a row that ends before the rows of second -1.
    Activity(1, -1200 * ms, -450 * ms, "Early");
    Activity(1, -500 * ms, -400 * ms, "Before");
    Activity(1, 900 * ms, 1100 * ms, "Across");
    ASSERT_TRUE(store->AddCounterValue(3, Time(-700 * ms), 1.0f));
    ASSERT_TRUE(store->AddCounterValue(3, Time(500 * ms), 2.0f));

    struct Case {
        int64_t t;
        std::vector<std::pair<uint16_t, float>> expected;
    };
    Case const cases[] = {
        {-1500 * ms, {}},             // before the first bucket
        {-700 * ms, {}},              // a value at exactly t is not yet in force
        {-600 * ms, {{3, 1.0f}}},
        {0, {{3, 1.0f}}},              // second 0 starts with the values in force
        {600 * ms, {{3, 2.0f}}},
        {1500 * ms, {}},               // a second without a bucket
    };
    auto check = [&](ProfilerDataReader const& reader) {
        // The buckets come by their start, "Global/" before the second that starts with it.
        std::vector<std::pair<int64_t, int64_t>> spans;
        for (DataBucketReader const& bucket : reader.buckets)
            spans.emplace_back(bucket.timespan.start.GetNanos(), bucket.timespan.end.GetNanos());
        EXPECT_EQ(spans, (std::vector<std::pair<int64_t, int64_t>>{
                             {-kSecond, 0}, {0, Time::Max().GetNanos()}, {0, kSecond}}));
        EXPECT_EQ(Visit(reader, -2 * kSecond, 2 * kSecond, 1), (std::vector<std::string>{"Early", "Before", "Across"}));
        for (Case const& c : cases) {
            SCOPED_TRACE(c.t);
            std::vector<std::pair<uint16_t, float>> values;
            for (CountersValueSnapshot::CounterValuePair const& pair : reader.SnapshotCounterValues(Time(c.t)))
                values.emplace_back(pair.counterID, pair.value);
            EXPECT_EQ(values, c.expected);
        }
    };
    {
        SCOPED_TRACE("live");
        check(Build(Filter(-2 * kSecond, 2 * kSecond, {1}, {3})));
    }

    // Reloaded, the buckets come in the folder listing's order.
    store.reset();
    File const loaded = temporary.Child("Loaded/");
    store = ProfilerData::CreateForLoading(loaded);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(temporary.Child("Cache/").CopyTo(loaded));
    ASSERT_TRUE(store->LoadDataFromCache());
    store->uploadBudget = Time::Max();
    SCOPED_TRACE("reloaded");
    check(Build(Filter(-2 * kSecond, 2 * kSecond, {1}, {3})));
}

}  // namespace
}  // namespace kesh::test
