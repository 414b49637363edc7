#include "viewer/state/AppState.h"
#include "viewer/state/CopyOnWrite.h"
#include "viewer/state/tests/ThemeSizes.h"

#include "viewer/data/tests/ReadSnapshotTestSupport.h"

#include <gtest/gtest.h>

#include <optional>

namespace kesh::test {
namespace {

using Box = std::optional<Rectangle<float>>;

TEST(AppStateTest, CopiesShareSubStatesUntilOneIsWritten) {
    AppState published;
    published.nextMetricID = 7;
    AppState working = published;
    EXPECT_EQ(working.timeline, published.timeline);
    EXPECT_EQ(working.session->metrics, published.session->metrics);
    EXPECT_EQ(working.nextMetricID, 7u);

    // The first write copies; the published copy keeps its values and every other sub-state
    // stays shared.
    TimelineState& timeline = CopyOnWrite(working.timeline);
    timeline.span = Time::FromSeconds(1);
    timeline.showMarkers = false;
    EXPECT_NE(working.timeline, published.timeline);
    EXPECT_EQ(published.timeline->span, Time::FromSeconds(10));
    EXPECT_TRUE(published.timeline->showMarkers);
    EXPECT_EQ(working.session, published.session);
    EXPECT_EQ(working.hotPathSelection, published.hotPathSelection);

    // An object nobody else holds is written in place: its pointer stays.
    TimelineState const* const copied = working.timeline.get();
    EXPECT_EQ(&CopyOnWrite(working.timeline), copied);

    // The metrics live inside the session: the session first, then its metrics.
    CopyOnWrite(CopyOnWrite(working.session).metrics).scrollPt = 40;
    EXPECT_NE(working.session, published.session);
    EXPECT_NE(working.session->metrics, published.session->metrics);
    EXPECT_EQ(published.session->metrics->scrollPt, 0);

    // A copied session alone still shares its metrics.
    SessionState const sessionCopy = *working.session;
    EXPECT_EQ(sessionCopy.metrics, working.session->metrics);

    // Assignment shares as copying does, also onto itself.
    AppState assigned;
    assigned = working;
    EXPECT_EQ(assigned.timeline, working.timeline);
    EXPECT_EQ(assigned.nextMetricID, 7u);
    AppState& alias = assigned;
    assigned = alias;
    EXPECT_EQ(assigned.timeline, working.timeline);
    EXPECT_EQ(assigned.timeline->span, Time::FromSeconds(1));
}

class AppStateReaderTest : public ReadSnapshotTest {};

TEST_F(AppStateReaderTest, CopiesKeepTheSnapshotReadableAfterTheStoreCloses) {
    ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
    Activity(1, 100, 200, "Frame");
    AppState state;
    state.reader = Build(Filter(0, kSecond, {1}));
    AppState const copy = state;
    state.reader = ProfilerDataReader();
    store.reset();
    DataBucketReader const* const bucket = FindBucket(copy.reader, 0);
    ASSERT_NE(bucket, nullptr);
    ArrayProxy<ActivityValue const> const activities = bucket->GetActivityData(1).activities;
    ASSERT_EQ(activities.size(), 1u);
    EXPECT_EQ(copy.reader.GetName(activities[0].nameOffset), "Frame");
}

// A state with a frame over [1 s, 3 s] and two metric rows of 144 and 100 points.
AppState FramedState() {
    AppState state;
    state.frameInfo = FrameInfo{{Time::FromSeconds(1), Time::FromSeconds(3)}, 2.0f};
    MetricsState& metrics = *state.session->metrics;
    metrics.metrics.emplace_back(MetricID(1), MetricState::Type::ActivityChannel);
    metrics.metrics.emplace_back(MetricID(2), MetricState::Type::Counters).heightPt = 100;
    return state;
}

void Select(AppState& state, Time start, Time end, int32_t top, int32_t bottom) {
    TimelineSelectionState& selection = *state.timelineSelection;
    selection.FindOrCreateActivity("Frame").occurrences = 1;
    selection.start = start;
    selection.end = end;
    selection.topPt = top;
    selection.bottomPt = bottom;
}

TEST(AppStateTest, TimelineSelectionBoxIsTheSelectionInViewPoints) {
    AppState state = FramedState();
    EXPECT_EQ(state.BuildTimelineSelectionBoxPt(800), std::nullopt);  // no rows selected

    // The selection at the window's ends spans the view; y moves with the scroll.
    Select(state, Time::FromSeconds(1), Time::FromSeconds(3), 10, 50);
    state.session->metrics->scrollPt = 4;
    EXPECT_EQ(state.BuildTimelineSelectionBoxPt(800), (Box{{0.0f, 30.0f, 800.0f, 70.0f}}));
    Select(state, Time::FromMillis(1500), Time::FromMillis(2000), 10, 50);
    EXPECT_EQ(state.BuildTimelineSelectionBoxPt(800), (Box{{200.0f, 30.0f, 400.0f, 70.0f}}));
    {
        ThemeSizes sizes({{"timebarHeight", 30}});
        EXPECT_EQ(state.BuildTimelineSelectionBoxPt(800), (Box{{200.0f, 36.0f, 400.0f, 76.0f}}));
    }

    // No frame, a window without width, or a view without width: no box, and no division.
    struct Case {
        char const* what;
        std::optional<FrameInfo> frame;
        int width;
    };
    Case const cases[] = {
        {"no frame", std::nullopt, 800},
        {"zero-width window", FrameInfo{{Time::FromSeconds(2), Time::FromSeconds(2)}, 1.0f}, 800},
        {"inverted window", FrameInfo{{Time::FromSeconds(3), Time::FromSeconds(1)}, 1.0f}, 800},
        {"zero-width view", FrameInfo{{Time::FromSeconds(1), Time::FromSeconds(3)}, 1.0f}, 0},
        {"negative view", FrameInfo{{Time::FromSeconds(1), Time::FromSeconds(3)}, 1.0f}, -5},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        state.frameInfo = c.frame;
        EXPECT_EQ(state.BuildTimelineSelectionBoxPt(c.width), std::nullopt);
    }
}

TEST(AppStateTest, HotPathSelectionBoxRunsFromThePickToItsRowsBottom) {
    AppState state = FramedState();
    state.hotPath->viewStart = Time::FromMillis(0);
    state.hotPath->viewEnd = Time::FromMillis(400);
    EXPECT_EQ(state.BuildHotPathSelectionBoxPt(800), std::nullopt);  // nothing picked
    HotPathSelectionState& pick = *state.hotPathSelection;
    pick.stack.push_back({String("Frame"), 1.0f, 0.5f});
    pick.selectTime = Time::FromMillis(100).GetNanos();

    // Bands on screen, scrolled by 20: [4, 148) and [148, 248).
    state.session->metrics->scrollPt = 20;
    struct Case {
        int32_t selectY;
        Box expected;
    };
    Case const cases[] = {
        {50, Box{{200.0f, 54.0f, 200.0f, 148.0f}}},
        {143, Box{{200.0f, 147.0f, 200.0f, 148.0f}}},
        {144, Box{{200.0f, 148.0f, 200.0f, 248.0f}}},   // the next band's top edge
        {-30, Box{{200.0f, -26.0f, 200.0f, -26.0f}}},   // above every band
        {300, Box{{200.0f, 304.0f, 200.0f, 304.0f}}},   // below every band
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.selectY);
        pick.selectY = c.selectY;
        EXPECT_EQ(state.BuildHotPathSelectionBoxPt(800), c.expected);
    }

    state.hotPath->viewEnd = state.hotPath->viewStart;
    EXPECT_EQ(state.BuildHotPathSelectionBoxPt(800), std::nullopt);
    state.hotPath->viewEnd = Time::FromMillis(400);
    state.frameInfo.reset();
    EXPECT_EQ(state.BuildHotPathSelectionBoxPt(800), std::nullopt);
}

}  // namespace
}  // namespace kesh::test
