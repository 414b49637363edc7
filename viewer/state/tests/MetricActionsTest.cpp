#include "viewer/state/MetricActions.h"
#include "viewer/state/tests/StateTestSupport.h"
#include "viewer/state/tests/ThemeSizes.h"

#include <gtest/gtest.h>

#include <vector>

namespace kesh::test {
namespace {

std::vector<uint32_t> IDs(AppState const& state) {
    std::vector<uint32_t> ids;
    for (MetricState const& row : state.session->metrics->metrics)
        ids.push_back(row.id.GetValue());
    return ids;
}

MetricState const& MetricRow(AppState const& state, uint32_t id) {
    MetricState const* const row = state.session->metrics->FindMetric(MetricID(id));
    EXPECT_NE(row, nullptr);
    static MetricState const kNone(MetricID(), MetricState::Type::Counters);
    return row != nullptr ? *row : kNone;
}

TEST(MetricActionsTest, RowIDsAreDrawnOnceAndNeverReused) {
    AppState state;
    AddActivityChannelMetric first(4);
    EXPECT_TRUE(first.Do(state));
    AppState const published = state;
    EXPECT_TRUE(AddActivityChannelMetric(4).Do(state));  // a second row for the same channel
    EXPECT_EQ(IDs(state), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(MetricRow(state, 2).channel, 4);
    EXPECT_EQ(MetricRow(state, 2).heightPt, 144);
    EXPECT_EQ(IDs(published), (std::vector<uint32_t>{1}));

    EXPECT_TRUE(RemoveMetric(MetricID(1)).Do(state));
    EXPECT_TRUE(AddCountersMetric(9, 0, MetricID()).Do(state));
    EXPECT_EQ(IDs(state), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(state.nextMetricID, 4u);

    // Undo removes exactly the added row; Redo brings it back under the same ID.
    first.Undo(state);
    EXPECT_EQ(IDs(state), (std::vector<uint32_t>{2, 3}));
    first.Redo(state);
    EXPECT_EQ(IDs(state), (std::vector<uint32_t>{2, 3, 1}));
    EXPECT_EQ(state.nextMetricID, 4u);
}

TEST(MetricActionsTest, AddCountersMetricRefusesWhatMakesNoSense) {
    AppState state;
    ASSERT_TRUE(AddActivityChannelMetric(1).Do(state));   // row 1
    ASSERT_TRUE(AddCountersMetric(7, 0, MetricID()).Do(state));  // row 2, 144 high
    ASSERT_TRUE(AddCountersMetric(8, 200, MetricID()).Do(state));  // row 3, 200 high
    EXPECT_EQ(MetricRow(state, 2).heightPt, 144);
    EXPECT_EQ(MetricRow(state, 3).heightPt, 200);

    struct Case {
        char const* what;
        uint16_t counter;
        int32_t heightPt;
        uint32_t row;
        bool result;
    };
    Case const cases[] = {
        {"onto a channel row", 7, 0, 1, false},
        {"a counter the row shows", 7, 0, 2, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        AppState const before = state;
        EXPECT_EQ(AddCountersMetric(c.counter, c.heightPt, MetricID(c.row)).Do(state), c.result);
        EXPECT_EQ(state.session, before.session);  // not even copied
    }

    // Added to a row of 300 points with a request of 97: the row keeps 300.
    CopyOnWrite(CopyOnWrite(state.session).metrics).FindMetric(MetricID(2))->heightPt = 300;
    EXPECT_TRUE(AddCountersMetric(5, 97, MetricID(2)).Do(state));
    EXPECT_EQ(MetricRow(state, 2).counters.size(), 2u);
    EXPECT_EQ(MetricRow(state, 2).counters[1], 5);
    EXPECT_EQ(MetricRow(state, 2).heightPt, 300);

    // The least height is the theme's at the time of the action.
    ThemeSizes sizes({{"minMetricHeight", 400}});
    EXPECT_TRUE(AddCountersMetric(6, 0, MetricID(3)).Do(state));
    EXPECT_EQ(MetricRow(state, 3).heightPt, 400);
}

TEST(MetricActionsTest, RemovingCountersAndRows) {
    AppState state;
    MetricsState& metrics = *state.session->metrics;
    metrics.sizePt = {800, 224};
    ASSERT_TRUE(AddCountersMetric(1, 0, MetricID()).Do(state));   // row 1
    ASSERT_TRUE(AddCountersMetric(2, 0, MetricID(1)).Do(state));
    ASSERT_TRUE(AddActivityChannelMetric(3).Do(state));            // row 2
    ASSERT_TRUE(AddCountersMetric(4, 0, MetricID()).Do(state));    // row 3

    // IDs that name no row, and a counter the row doesn't show, change nothing.
    EXPECT_TRUE(RemoveCounter(MetricID(9), 1).Do(state));
    EXPECT_TRUE(RemoveMetric(MetricID(9)).Do(state));
    EXPECT_TRUE(RemoveCounter(MetricID(1), 9).Do(state));
    EXPECT_EQ(IDs(state), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(MetricRow(state, 1).counters.size(), 2u);

    // One of two counters leaves the row with the other; the last one takes the row along.
    EXPECT_TRUE(RemoveCounter(MetricID(1), 1).Do(state));
    ASSERT_EQ(MetricRow(state, 1).counters.size(), 1u);
    EXPECT_EQ(MetricRow(state, 1).counters[0], 2);
    EXPECT_TRUE(RemoveCounter(MetricID(1), 2).Do(state));
    EXPECT_EQ(IDs(state), (std::vector<uint32_t>{2, 3}));

    // Removing a row while scrolled to the bottom scrolls up to the new limit; Undo appends a
    // copy of it at the end.
    CopyOnWrite(CopyOnWrite(state.session).metrics).SetMetricsScrollPt(1000);
    EXPECT_EQ(state.session->metrics->scrollPt, 88);
    RemoveMetric remove(MetricID(2));
    EXPECT_TRUE(remove.Do(state));
    EXPECT_EQ(IDs(state), (std::vector<uint32_t>{3}));
    EXPECT_EQ(state.session->metrics->scrollPt, 0);
    ASSERT_TRUE(remove.removed.has_value());
    EXPECT_EQ(remove.removed->channel, 3);
    ASSERT_TRUE(AddActivityChannelMetric(5).Do(state));  // row 4
    remove.Undo(state);
    EXPECT_EQ(IDs(state), (std::vector<uint32_t>{3, 4, 2}));
    EXPECT_EQ(MetricRow(state, 2).channel, 3);

    // A channel row handed to RemoveCounter goes at once.
    EXPECT_TRUE(RemoveCounter(MetricID(4), 5).Do(state));
    EXPECT_EQ(IDs(state), (std::vector<uint32_t>{3, 2}));
}

TEST(MetricActionsTest, FlowAndMarkerSwitchesUndoToTheirFormerValue) {
    AppState state;
    ChangeMarkerVisibility hideMarkers(false);
    EXPECT_TRUE(hideMarkers.Do(state));
    EXPECT_FALSE(state.timeline->showMarkers);
    AppState const published = state;
    hideMarkers.Undo(state);
    EXPECT_TRUE(state.timeline->showMarkers);
    EXPECT_FALSE(published.timeline->showMarkers);

    ChangeFlowVisibility showFlows(true);
    EXPECT_TRUE(showFlows.Do(state));
    EXPECT_TRUE(state.timeline->showFlows);
    showFlows.Undo(state);
    EXPECT_FALSE(state.timeline->showFlows);
}

}  // namespace
}  // namespace kesh::test
