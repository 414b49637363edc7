#include "viewer/state/MetricsState.h"
#include "viewer/state/tests/ThemeSizes.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace kesh::test {
namespace {

// Rows of the given heights with IDs 1, 2, ... in a timeline area `height` points high.
MetricsState Rows(int32_t height, std::initializer_list<int32_t> heights) {
    MetricsState state;
    state.sizePt = {800, height};
    uint32_t id = 0;
    for (int32_t h : heights) {
        MetricState& row = state.metrics.emplace_back(MetricID(++id), MetricState::Type::ActivityChannel);
        row.heightPt = h;
    }
    return state;
}

TEST(MetricsStateTest, NewRowsTakeTheThemesLeastHeight) {
    MetricState const channel(MetricID(1), MetricState::Type::ActivityChannel);
    EXPECT_EQ(channel.heightPt, 144);
    EXPECT_EQ(channel.channel, 0xFFFF);
    MetricState const counters(MetricID(2), MetricState::Type::Counters);
    EXPECT_TRUE(counters.counters.empty());

    ThemeSizes sizes({{"minMetricHeight", 100}});
    EXPECT_EQ(MetricState(MetricID(3), MetricState::Type::Counters).heightPt, 100);
}

TEST(MetricsStateTest, ScrollIsClampedToTheRowsBeyondTheVisibleArea) {
    struct Case {
        char const* what;
        int32_t areaHeight;
        std::initializer_list<int32_t> rows;
        int32_t scroll;
        int32_t expected;
    };
    // 24 points of time bar: an area of 224 shows 200 points of rows.
    Case const cases[] = {
        {"negative", 224, {144, 144}, -5, 0},
        {"within", 224, {144, 144}, 50, 50},
        {"beyond the limit", 224, {144, 144}, 500, 88},
        {"rows shorter than the area", 224, {100}, 30, 0},
        {"area below the time bar", 10, {144, 144}, 1000, 288},
        {"no rows", 224, {}, 10, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        MetricsState state = Rows(c.areaHeight, c.rows);
        state.SetMetricsScrollPt(c.scroll);
        EXPECT_EQ(state.scrollPt, c.expected);
    }
}

TEST(MetricsStateTest, RemovingARowClampsTheScroll) {
    MetricsState state = Rows(224, {144, 144, 144});
    state.SetMetricsScrollPt(1000);
    ASSERT_EQ(state.scrollPt, 232);

    EXPECT_FALSE(state.RemoveMetric(MetricID(7)));
    EXPECT_EQ(state.metrics.size(), 3u);
    EXPECT_EQ(state.scrollPt, 232);

    // The rows after the removed one move up in order; the scroll drops to the new limit.
    EXPECT_TRUE(state.RemoveMetric(MetricID(2)));
    ASSERT_EQ(state.metrics.size(), 2u);
    EXPECT_EQ(state.metrics[0].id, MetricID(1));
    EXPECT_EQ(state.metrics[1].id, MetricID(3));
    EXPECT_EQ(state.scrollPt, 88);
    EXPECT_TRUE(state.RemoveMetric(MetricID(1)));
    EXPECT_EQ(state.scrollPt, 0);
}

TEST(MetricsStateTest, CursorHeightGivesTheStackLevelCountedFromTheRowsBottom) {
    // Rows at [24, 168) and [168, 268) on screen; scrolled by 10 they move up by 10.
    struct Case {
        float y;
        int32_t scroll;
        int expected;
    };
    Case const cases[] = {
        {0.0f, 0, 0},      // over the time bar
        {23.9f, 0, 0},     // still over it
        {167.0f, 0, 0},    // 1 point above the first row's bottom
        {144.0f, 0, 1},    // 24 points above it
        {144.5f, 0, 0},    // less than 24 above it
        {24.0f, 0, 6},     // the top edge belongs to the row: (168 - 24) / 24
        {168.0f, 0, 4},    // the bottom edge belongs to the next row: (268 - 168) / 24 = 4.17
        {267.0f, 0, 0},
        {268.0f, 0, 0},    // below the last row
        {157.0f, 10, 0},   // scrolled: the first row's bottom is at 158
        {134.0f, 10, 1},
    };
    MetricsState state = Rows(1000, {144, 100});
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "y " << c.y << " scroll " << c.scroll);
        state.scrollPt = c.scroll;
        EXPECT_EQ(state.CursorYPtToStackLevel(c.y), c.expected);
    }
    EXPECT_EQ(MetricsState().CursorYPtToStackLevel(50.0f), 0);

    // The theme's sizes are looked up at each call.
    ThemeSizes sizes({{"timebarHeight", 40}, {"activityHeight", 10}});
    state.scrollPt = 0;
    EXPECT_EQ(state.CursorYPtToStackLevel(183.0f), 0);  // the first row's bottom is at 184
    EXPECT_EQ(state.CursorYPtToStackLevel(164.0f), 2);
}

}  // namespace
}  // namespace kesh::test
