#include "viewer/state/ActionTimelineSelect.h"
#include "viewer/state/tests/StateTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh::test {
namespace {

constexpr int64_t ms = kMilli;

// Rows: channel 1 at content [0, 144), a counters row [144, 244), channel 2 [244, 388).
// With "activityHeight" 24, level L of channel 1 is the band (120 - 24 L, 144 - 24 L), of
// channel 2 (364 - 24 L, 388 - 24 L).
//
// Channel 1 (ms): Early [40, 60] with EarlyChild [42, 45]; Update [100, 110] with Physics
// [101, 104] and Render [105, 107]; Running from 150, still running, with Done [151, 153];
// Late [300, 310]. Channel 2: Update [100, 120]; Long [190, 1500]. Channel 4 has no row.
// Flows: 0 from Update on 1 (108) to channel 4 (155); 1 from Physics (103) to Update on 2
// (115); and, stored in second 1, one from Long (1200) to channel 4 (1300).
class ActionTimelineSelectTest : public StateTest {
protected:
    void SetUp() override {
        for (uint16_t channel : {1, 2, 4})
            ASSERT_TRUE(store->AddActivityChannel(channel, "Channel", 0));
        uint64_t const early = Start(1, 40 * ms, "Early");
        Activity(1, 42 * ms, 45 * ms, "EarlyChild");
        Stop(1, early, 60 * ms);
        uint64_t const update = Start(1, 100 * ms, "Update");
        Activity(1, 101 * ms, 104 * ms, "Physics");
        Activity(1, 105 * ms, 107 * ms, "Render");
        Stop(1, update, 110 * ms);
        Activity(2, 100 * ms, 120 * ms, "Update");
        Start(1, 150 * ms, "Running");
        Activity(1, 151 * ms, 153 * ms, "Done");
        Activity(1, 300 * ms, 310 * ms, "Late");
        Activity(2, 190 * ms, 1500 * ms, "Long");
        Flow(108 * ms, 1, 0, 155 * ms, 4, 0);
        Flow(103 * ms, 1, 1, 115 * ms, 2, 0);
        Flow(1200 * ms, 2, 0, 1300 * ms, 4, 0);
        Snapshot(0, 2 * kSecond, {1, 2});

        AddRow(MetricState::Type::ActivityChannel, 1, 144);
        AddRow(MetricState::Type::Counters, 0, 100);
        AddRow(MetricState::Type::ActivityChannel, 2, 144);
    }

    // Each row as "name wall self occurrences [flow rows]", times in ms.
    std::vector<std::string> Rows() const {
        std::vector<std::string> texts;
        for (TimelineSelectionState::Activity const& row : state.timelineSelection->activities) {
            std::string text = row.name + " " + std::to_string(row.totalWallTime / ms) + " " +
                               std::to_string(row.totalSelfTime / ms) + " " + std::to_string(row.occurrences);
            for (FlowID const& flow : row.flows)
                text += " f" + std::to_string(flow.row) + "@" + std::to_string(flow.bucketStart / ms);
            texts.push_back(text);
        }
        return texts;
    }

    bool Select(int64_t start, int64_t end, int32_t top, int32_t bottom) {
        return ActionTimelineSelect(Time(start), Time(end), top, bottom).Do(state);
    }
};

using Texts = std::vector<std::string>;

TEST_F(ActionTimelineSelectTest, CountsWallSelfTimeOccurrencesAndFlows) {
    AppState const published = state;
    EXPECT_TRUE(Select(50 * ms, 200 * ms, 0, 400));
    // Largest self time first (Render and Done tie). Early counts whole though it starts
    // before the range, less its child outside the range; Running gets no row while its
    // child does; the flow of second 1 is not Long's, since that second is outside the range.
    Texts rows = Rows();
    ASSERT_EQ(rows.size(), 6u);
    std::sort(rows.begin() + 4, rows.end());
    EXPECT_EQ(rows, (Texts{"Long 1310 1310 1", "Update 30 25 2 f0@0 f1@0", "Early 20 17 1", "Physics 3 3 1 f1@0",
                           "Done 2 2 1", "Render 2 2 1"}));

    TimelineSelectionState const& selection = *state.timelineSelection;
    EXPECT_EQ(selection.start, Time(50 * ms));
    EXPECT_EQ(selection.end, Time(200 * ms));
    EXPECT_EQ(selection.topPt, 0);
    EXPECT_EQ(selection.bottomPt, 400);
    // The flows are named by their bucket and row.
    DataBucketReader const* const second0 = FindBucket(state.reader, 0);
    ASSERT_NE(second0, nullptr);
    EXPECT_EQ(selection.activities[1].flows[0], (FlowID{0, second0->timespan.end.GetNanos(), 0}));

    // Nothing else changed; the published state kept its empty selection.
    EXPECT_EQ(state.timeline, published.timeline);
    EXPECT_EQ(state.session, published.session);
    EXPECT_TRUE(published.timelineSelection->activities.empty());
}

TEST_F(ActionTimelineSelectTest, TheRectangleChoosesBandsAndTimes) {
    struct Case {
        char const* what;
        int64_t start;
        int64_t end;
        int32_t top;
        int32_t bottom;
        Texts expected;
    };
    Case const cases[] = {
        {"only the children's band: the parent gets no row", 100 * ms, 110 * ms, 96, 120,
         {"Physics 3 3 1 f1@0", "Render 2 2 1"}},
        {"a point inside Update's band at 102 ms", 102 * ms, 102 * ms, 130, 130, {"Update 10 5 1 f0@0"}},
        {"a point at Update's end", 110 * ms, 110 * ms, 130, 130, {"Update 10 5 1 f0@0"}},
        {"a point at Update's start belongs to nothing", 100 * ms, 100 * ms, 130, 130, {}},
        {"a band's bottom edge is outside", 100 * ms, 110 * ms, 144, 150, {}},
        {"the counters row only", 0, 2 * kSecond, 150, 240, {}},
        {"after every activity", 1600 * ms, 1700 * ms, 0, 400, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(Select(c.start, c.end, c.top, c.bottom));
        EXPECT_EQ(Rows(), c.expected);
        // The rectangle is stored whatever was found.
        EXPECT_EQ(state.timelineSelection->topPt, c.top);
    }
}

TEST_F(ActionTimelineSelectTest, RecurringAndNamedActivitiesShareRowsByName) {
    // On channel 2, whose Long has completed: these are at level 0 again.
    ASSERT_TRUE(store->AddRecurringActivity(0, "Update", 0));
    Recurring(2, 400 * ms, 404 * ms, 0);
    Recurring(2, 410 * ms, 411 * ms, 77);  // no recurring activity has ID 77
    Activity(2, 412 * ms, 413 * ms, "");
    Snapshot(0, 2 * kSecond, {1, 2});
    EXPECT_TRUE(Select(100 * ms, 420 * ms, 300, 400));
    EXPECT_EQ(Rows(), (Texts{"Long 1310 1310 1", "Update 24 24 2 f1@0", " 2 2 2"}));
}

TEST_F(ActionTimelineSelectTest, NamesThatShareTheirEndsStayApart) {
    // Same length, same first and last eight bytes; a prefix of another; and back again.
    char const* const names[] = {"Function 1x-middle-12345678", "Function 1y-middle-12345678", "Function 1",
                                 "Function 11", "Function 1x-middle-12345678", "Function 1"};
    int64_t t = 2000 * ms;
    for (char const* name : names) {
        Activity(2, t, t + ms, name);
        t += 2 * ms;
    }
    Snapshot(0, 3 * kSecond, {1, 2});
    EXPECT_TRUE(Select(1999 * ms, 2100 * ms, 300, 400));
    Texts rows = Rows();
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (Texts{"Function 1 2 2 2", "Function 11 1 1 1", "Function 1x-middle-12345678 2 2 2",
                           "Function 1y-middle-12345678 1 1 1"}));
}

// Activities that overlap without nesting, as an import stores them (the inner one first): the
// later one counts towards the earlier one's self time only for its part inside it.
TEST_F(ActionTimelineSelectTest, AChildReachingPastItsParentCountsOnlyInsideIt) {
    // First [400, 410] with Second [405, 420] stored before it, and Third [408, 418] in Second.
    uint64_t const first = Start(1, 400 * ms, "First");
    uint64_t const second = Start(1, 405 * ms, "Second");
    Activity(1, 408 * ms, 418 * ms, "Third");
    Stop(1, second, 420 * ms);
    Stop(1, first, 410 * ms);
    Snapshot(0, 2 * kSecond, {1, 2});
    EXPECT_TRUE(Select(395 * ms, 425 * ms, 0, 144));
    Texts rows = Rows();
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (Texts{"First 10 5 1", "Second 15 5 1", "Third 10 10 1"}));
}

TEST_F(ActionTimelineSelectTest, ActivitiesAtTheDeepestLevelCount) {
    // 255 running activities, then one at level 255 inside them.
    for (int i = 0; i < 255; ++i)
        Start(4, 500 * ms, "Outer");
    Activity(4, 501 * ms, 502 * ms, "Deep");
    Snapshot(0, 2 * kSecond, {4});
    ProfilerDataReader const reader = state.reader;
    state = AppState();
    state.reader = reader;
    AddRow(MetricState::Type::ActivityChannel, 4, 6200);
    // Level 255's band is (56, 80), level 254's (80, 104).
    EXPECT_TRUE(Select(500 * ms, 600 * ms, 60, 70));
    EXPECT_EQ(Rows(), (Texts{"Deep 1 1 1"}));
    EXPECT_TRUE(Select(500 * ms, 600 * ms, 60, 90));
    EXPECT_EQ(Rows(), (Texts{"Deep 1 1 1"}));  // the outer ones are running
}

}  // namespace
}  // namespace kesh::test
