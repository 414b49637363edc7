/*
 * Tests the actions that move the user through the timeline and the hot-path view: zooming,
 * panning, pausing, adjusting the window, and switching view, widget or size. A test sets up an
 * AppState by writing straight into its sub-states, runs an action's Do on it and compares the
 * resulting fields. Several tests copy the state just before Do and check afterwards that the copy
 * kept its values. That copy has to come after the direct writes, because a copy shares its
 * sub-states and would see them too. The hot-path tests also need a snapshot of recorded
 * activities, since their window is limited by the data the timeline covers.
 */
#include "viewer/state/NavigationActions.h"
#include "viewer/state/tests/StateTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace kesh::test {
namespace {

using State = ProfilerDataServer::State;

// One second in nanoseconds, the unit that Time's constructor takes and GetNanos returns, so the
// tables can hold plain integers.
constexpr int64_t kSec = 1'000'000'000;

// Fills all the fields whatever the mode, so a case can also show which of them the mode ignores:
// the default case passes a factor of 0.25 and a span of 5 and still expects 10 s. The anchor is a
// fraction of the window's width, 0 at its left end and 1 at its right.
ZoomTimeline Zoom(ZoomMode mode, float factor, int64_t span, bool anchored = false, float anchor = 0.0f) {
    ZoomTimeline zoom;
    zoom.mode = mode;
    zoom.factor = factor;
    zoom.span = Time(span);
    zoom.anchored = anchored;
    zoom.anchor = anchor;
    return zoom;
}

// Covers the width limits first, then the end of a paused window. A timeline without a fixed end
// is live and must stay live whatever the anchor.
TEST(NavigationActionsTest, ZoomTimelineKeepsTheWidthPositiveAndTheAnchorInPlace) {
    struct Case {
        char const* what;
        ZoomTimeline zoom;
        int64_t span;                    // before
        std::optional<int64_t> fixedEnd;  // before
        int64_t expectedSpan;
        std::optional<int64_t> expectedEnd;
    };
    // Comparisons with NaN are false, and converting it to an integer is undefined in C++, so the
    // action has to settle this case before the product becomes a Time. The factor of 1e30 below
    // needs the same care, as its product is far outside 64 bits.
    float const nan = std::numeric_limits<float>::quiet_NaN();
    // The floor of 100'000 ns applies to factors: 150'000 * 0.5 = 75'000 is raised to it, and so
    // is the wheel's 1 - 0.1 * 12 = -0.2. A requested span is kept as long as it is positive, even
    // at 50'000. For the anchor a quarter in, the window is [12 s, 20 s] and the anchor lies at 12
    // + 0.25 * 8 = 14 s. The new width of 4 s puts 1 s of it before the anchor, which gives [13 s,
    // 17 s]. Without an anchor the end stays and the start moves.
    Case const cases[] = {
        {"factor, floored", Zoom(ZoomMode::Factor, 0.5f, 0), 150'000, std::nullopt, 100'000, std::nullopt},
        {"factor", Zoom(ZoomMode::Factor, 2.0f, 0), 10 * kSec, std::nullopt, 20 * kSec, std::nullopt},
        {"factor from the wheel, negative", Zoom(ZoomMode::Factor, 1.0f - 0.1f * 12, 0), 10 * kSec, std::nullopt,
         100'000, std::nullopt},
        {"span, below the factor's floor", Zoom(ZoomMode::Span, 0.0f, 50'000), 10 * kSec, std::nullopt, 50'000,
         std::nullopt},
        {"preset span", Zoom(ZoomMode::Span, 0.0f, 17'000'000), 10 * kSec, std::nullopt, 17'000'000, std::nullopt},
        {"default", Zoom(ZoomMode::Default, 0.25f, 5), 3 * kSec, std::nullopt, 10 * kSec, std::nullopt},
        {"unknown mode acts as default", Zoom(static_cast<ZoomMode>(9), 0.25f, 5), 3 * kSec, std::nullopt, 10 * kSec,
         std::nullopt},
        // A width of nothing, or an inverted one, would give a window of no or negative width.
        {"span of nothing", Zoom(ZoomMode::Span, 0.0f, 0), 10 * kSec, std::nullopt, 100'000, std::nullopt},
        {"negative span", Zoom(ZoomMode::Span, 0.0f, -5 * kSec), 10 * kSec, std::nullopt, 100'000, std::nullopt},
        {"factor not a number", Zoom(ZoomMode::Factor, nan, 0), 10 * kSec, std::nullopt, 100'000, std::nullopt},
        {"factor beyond every session", Zoom(ZoomMode::Factor, 1e30f, 0), 10 * kSec, std::nullopt,
         kMaxZoomSpan.GetNanos(), std::nullopt},
        // Paused and anchored: the time under the anchor stays.
        {"anchor right", Zoom(ZoomMode::Factor, 0.5f, 0, true, 1.0f), 10 * kSec, 20 * kSec, 5 * kSec, 20 * kSec},
        {"anchor left", Zoom(ZoomMode::Factor, 0.5f, 0, true, 0.0f), 10 * kSec, 20 * kSec, 5 * kSec, 15 * kSec},
        {"anchor a quarter in", Zoom(ZoomMode::Factor, 0.5f, 0, true, 0.25f), 8 * kSec, 20 * kSec, 4 * kSec, 17 * kSec},
        {"not anchored", Zoom(ZoomMode::Factor, 0.5f, 0, false, 0.0f), 10 * kSec, 20 * kSec, 5 * kSec, 20 * kSec},
        {"live, anchored", Zoom(ZoomMode::Factor, 0.5f, 0, true, 0.0f), 10 * kSec, std::nullopt, 5 * kSec,
         std::nullopt},
    };
    // Taken by value because Do runs on the zoom inside the case, which leaves the table as it is.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        AppState state;
        state.timeline->span = Time(c.span);
        if (c.fixedEnd.has_value())
            state.timeline->fixedEnd = Time(*c.fixedEnd);
        AppState const published = state;
        EXPECT_TRUE(c.zoom.Do(state));
        EXPECT_EQ(state.timeline->span.GetNanos(), c.expectedSpan);
        // Compares presence before the value, so a live timeline that gained an end fails here,
        // and the dereference below is reached only when both ends exist.
        EXPECT_EQ(state.timeline->fixedEnd.has_value(), c.expectedEnd.has_value());
        if (c.expectedEnd.has_value() && state.timeline->fixedEnd.has_value()) {
            EXPECT_EQ(state.timeline->fixedEnd->GetNanos(), *c.expectedEnd);
        }
        EXPECT_EQ(published.timeline->span.GetNanos(), c.span);
    }
}

// Goes through pausing, three refused resumes and one that succeeds. The pick in the hot-path view
// must survive everything but the successful resume.
TEST(NavigationActionsTest, TogglePauseResumesOnlyAConnectedSource) {
    AppState state;
    // A large offset makes the clock visible in the result: an end taken from the local time alone
    // would lie about 100 s before the lower bound checked below.
    state.clockOffset = Time::FromSeconds(100);
    HotPathSelectionState& pick = *state.hotPathSelection;
    pick.stack.push_back({String("Frame"), 1.0f, 0.5f});
    // Values other than zero, so that the reset on resuming can be told from fields that were
    // never set.
    pick.selectTime = 5;
    pick.selectY = 6;

    // The end is read from the running clock and can't be predicted, so it is bracketed by one
    // reading before the action and one after it.
    Time const before = Time::Now() + state.clockOffset;
    EXPECT_TRUE(TogglePause().Do(state));
    ASSERT_TRUE(state.timeline->fixedEnd.has_value());
    EXPECT_GE(*state.timeline->fixedEnd, before);
    EXPECT_LE(*state.timeline->fixedEnd, Time::Now() + state.clockOffset);
    EXPECT_FALSE(state.hotPathSelection->stack.empty());
    Time const pausedAt = *state.timeline->fixedEnd;

    // In these states Do returns false and must leave both the paused end and the pick alone. The
    // exact comparison with pausedAt also catches a second pause at a newer time.
    for (State refusing : {State::ProfilingStopped, State::ApplicationUnavailable, State::FileLoaded}) {
        SCOPED_TRACE(static_cast<int>(refusing));
        state.dataServer->state = refusing;
        EXPECT_FALSE(TogglePause().Do(state));
        EXPECT_EQ(state.timeline->fixedEnd, pausedAt);
        EXPECT_FALSE(state.hotPathSelection->stack.empty());
    }

    state.dataServer->state = State::Connected;
    // Taken while still paused. Resuming changes the timeline and the pick, so both sub-states
    // must be copied before they are written, or this copy would lose its end and its stack.
    AppState const published = state;
    EXPECT_TRUE(TogglePause().Do(state));
    EXPECT_FALSE(state.timeline->fixedEnd.has_value());
    EXPECT_TRUE(state.hotPathSelection->stack.empty());
    EXPECT_EQ(state.hotPathSelection->selectTime, 0);
    EXPECT_EQ(state.hotPathSelection->selectY, 0);
    EXPECT_EQ(published.timeline->fixedEnd, pausedAt);
    EXPECT_EQ(published.hotPathSelection->stack.size(), 1u);
}

TEST(NavigationActionsTest, ViewWidgetAndSize) {
    struct Case {
        WidgetMode before;
        ActiveView view;
        WidgetMode expected;
    };
    // Measure is the one widget here that doesn't carry over to the hot-path view, where it falls
    // back to Select. The last row shows that the view decides this, as Measure stays in the
    // timeline.
    Case const cases[] = {
        {WidgetMode::Measure, ActiveView::HotPath, WidgetMode::Select},
        {WidgetMode::Pan, ActiveView::HotPath, WidgetMode::Pan},
        {WidgetMode::Zoom, ActiveView::HotPath, WidgetMode::Zoom},
        {WidgetMode::Measure, ActiveView::Timeline, WidgetMode::Measure},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.before));
        AppState state;
        EXPECT_TRUE(ActionChangeWidget(c.before).Do(state));
        // Holds the widget from the first action and still the timeline view, so the checks at the
        // end of the loop notice if the second action writes into the shared session.
        AppState const published = state;
        EXPECT_TRUE(ActionChangeView(c.view).Do(state));
        EXPECT_EQ(state.session->activeView, c.view);
        EXPECT_EQ(state.session->widgetMode, c.expected);
        EXPECT_EQ(published.session->widgetMode, c.before);
        EXPECT_EQ(published.session->activeView, ActiveView::Timeline);
    }

    // The size reaches the session and its metrics; the scroll is clamped only by the next scroll.
    AppState state;
    MetricsState& metrics = *state.session->metrics;
    metrics.metrics.emplace_back(MetricID(1), MetricState::Type::ActivityChannel);
    // Out of range on purpose once the size is set: a height of 480 less the 24 points of time bar
    // shows 456, and the single row needs 144, so a clamp would bring the scroll to 0.
    metrics.scrollPt = 100;
    EXPECT_TRUE(SetTimelineSize({640, 480}).Do(state));
    EXPECT_EQ(state.session->timelineSizePt, (SizePt{640, 480}));
    EXPECT_EQ(state.session->metrics->sizePt, (SizePt{640, 480}));
    EXPECT_EQ(state.session->metrics->scrollPt, 100);
}

TEST(NavigationActionsTest, PanAndAdjustTheTimeline) {
    AppState state;
    MetricsState& metrics = *state.session->metrics;
    metrics.sizePt = {800, 224};
    metrics.metrics.emplace_back(MetricID(1), MetricState::Type::ActivityChannel);
    metrics.metrics.emplace_back(MetricID(2), MetricState::Type::Counters);

    // Live: the horizontal part is ignored, the scroll is clamped to 288 - 200.
    EXPECT_TRUE(PanTimeline(Time::FromSeconds(3), 500).Do(state));
    // A live timeline has no fixed end to move, and panning must not pause it by setting one.
    EXPECT_FALSE(state.timeline->fixedEnd.has_value());
    EXPECT_EQ(state.session->metrics->scrollPt, 88);

    // Adjusting pauses on the window; a zoom applied after it in the same batch scales it.
    EXPECT_TRUE(AdjustTimespan({Time::FromSeconds(2), Time::FromSeconds(5)}).Do(state));
    EXPECT_EQ(state.timeline->fixedEnd, Time::FromSeconds(5));
    EXPECT_EQ(state.timeline->span, Time::FromSeconds(3));
    EXPECT_TRUE(Zoom(ZoomMode::Factor, 2.0f, 0).Do(state));
    EXPECT_EQ(state.timeline->span, Time::FromSeconds(6));

    EXPECT_TRUE(PanTimeline(Time::FromSeconds(8), -4).Do(state));
    // The second argument is a scroll position, not a step: from 88, a step of -4 would give 84,
    // while the position -4 is clamped to 0.
    EXPECT_EQ(state.timeline->fixedEnd, Time::FromSeconds(8));
    EXPECT_EQ(state.session->metrics->scrollPt, 0);

    // Ends in the wrong order, or one window of no width, still give a positive width.
    EXPECT_TRUE(AdjustTimespan({Time::FromSeconds(5), Time::FromSeconds(2)}).Do(state));
    // The later of the two times becomes the end and their distance the width, here 5 - 2 = 3 s.
    EXPECT_EQ(state.timeline->fixedEnd, Time::FromSeconds(5));
    EXPECT_EQ(state.timeline->span, Time::FromSeconds(3));
    EXPECT_TRUE(AdjustTimespan({Time::FromSeconds(4), Time::FromSeconds(4)}).Do(state));
    EXPECT_EQ(state.timeline->fixedEnd, Time::FromSeconds(4));
    EXPECT_EQ(state.timeline->span, kMinZoomSpan);
}

// The hot-path view's window over a store whose data runs from 1 s to 9 s, with the
// timeline paused at 9 s on 4 s: the analysed length is 4 s.
class HotPathWindowTest : public StateTest {
protected:
    // The snapshot covers 0 to 10 s, but the limits that count are those of the activities, 1 s
    // and 9 s. With 10 s as the upper limit, a timeline ending at 11 s would have an analysed
    // length of 3 s instead of the 2 s expected below.
    void SetUp() override {
        ASSERT_TRUE(store->AddActivityChannel(1, "Main", 0));
        Activity(1, 1 * kSec, 2 * kSec, "Start");
        Activity(1, 8 * kSec, 9 * kSec, "End");
        Snapshot(0, 10 * kSec, {1});
        state.timeline->fixedEnd = Time::FromSeconds(9);
        state.timeline->span = Time::FromSeconds(4);
        SetWindow(0, kSec);
    }

    // The window is given in offsets from the start of the analysed part, not in session time: the
    // timeline shows [5 s, 9 s], while the window lies within [0, 4 s]. This writes into the
    // shared sub-state, so call it before taking a copy that is to be compared.
    void SetWindow(int64_t start, int64_t end) {
        state.hotPath->viewStart = Time(start);
        state.hotPath->viewEnd = Time(end);
    }
    std::pair<int64_t, int64_t> Window() const {
        return {state.hotPath->viewStart.GetNanos(), state.hotPath->viewEnd.GetNanos()};
    }
};

// Moves the timeline's end over the data to cover full, partial and no overlap. At 30 s the window
// [26 s, 30 s] starts after the data ends, and the length must be 0 rather than 9 - 26 = -17 s.
TEST_F(HotPathWindowTest, AnalysedLengthIsTheWindowInsideTheData) {
    EXPECT_EQ(GetAnalysedLength(state), Time::FromSeconds(4));
    state.timeline->fixedEnd = Time::FromSeconds(11);
    EXPECT_EQ(GetAnalysedLength(state), Time::FromSeconds(2));  // [7, 11] within [1, 9]
    state.timeline->fixedEnd.reset();                           // live: ends at the data's last time
    EXPECT_EQ(GetAnalysedLength(state), Time::FromSeconds(4));
    state.timeline->fixedEnd = Time::FromSeconds(30);
    EXPECT_EQ(GetAnalysedLength(state), Time(0));
    // The bounds of an empty store are reversed, with the first time above the last, so their
    // difference is not a usable length and the result has to be 0.
    state.reader = ProfilerDataReader();
    state.reader.timeBounds = {Time::Max(), Time::Min()};  // an empty store's bounds
    state.timeline->fixedEnd.reset();
    EXPECT_EQ(GetAnalysedLength(state), Time(0));
}

TEST_F(HotPathWindowTest, PanKeepsTheWidthWithinTheAnalysedLength) {
    struct Case {
        int64_t end;
        std::pair<int64_t, int64_t> expected;
    };
    // The action is given the window's new end, and the width of 1 s is kept. An end at 0.5 s
    // would put the start at -0.5 s, so the whole window moves right to [0, 1 s] instead of being
    // cut.
    Case const cases[] = {
        {kSec / 2, {0, kSec}},           // before the start: the window starts at 0
        {3 * kSec, {2 * kSec, 3 * kSec}},
        {10 * kSec, {3 * kSec, 4 * kSec}},  // beyond the length: it ends there
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.end);
        // Each pan starts from the same window, because the width it keeps is read from the state.
        SetWindow(0, kSec);
        EXPECT_TRUE(PanHotPath(Time(c.end), 7).Do(state));
        EXPECT_EQ(Window(), c.expected);
    }
    EXPECT_EQ(state.session->metrics->scrollPt, 0);  // no rows to scroll
}

TEST_F(HotPathWindowTest, ZoomFitsTheWindowIntoTheAnalysedLength) {
    auto zoom = [](ZoomMode mode, float factor, int64_t span, bool anchored, float anchor) {
        ZoomHotPath action;
        action.mode = mode;
        action.factor = factor;
        action.span = Time(span);
        action.anchored = anchored;
        action.anchor = anchor;
        return action;
    };
    struct Case {
        char const* what;
        std::pair<int64_t, int64_t> before;
        ZoomHotPath action;
        std::pair<int64_t, int64_t> expected;
    };
    // The width is limited first, then the window is moved inside [0, 4 s] without losing width.
    // Doubling [0, 1 s] around its middle gives [-0.5 s, 1.5 s], which moves to [0, 2 s]. Widening
    // [3 s, 4 s] to 2 s gives [2.5 s, 4.5 s], which moves to [2 s, 4 s]. Unanchored zooms hold the
    // end, as in the floored case, and the default takes the whole analysed length.
    Case const cases[] = {
        {"out beyond the length", {kSec, 2 * kSec}, zoom(ZoomMode::Factor, 10.0f, 0, false, 0.0f), {0, 4 * kSec}},
        {"in, floored", {kSec, 2 * kSec}, zoom(ZoomMode::Factor, 1e-6f, 0, false, 0.0f), {2 * kSec - 100'000, 2 * kSec}},
        {"in around the middle", {kSec, 3 * kSec}, zoom(ZoomMode::Factor, 0.5f, 0, true, 0.5f),
         {1'500'000'000, 2'500'000'000}},
        {"out past the start moves right", {0, kSec}, zoom(ZoomMode::Factor, 2.0f, 0, true, 0.5f), {0, 2 * kSec}},
        {"out past the end moves left", {3 * kSec, 4 * kSec}, zoom(ZoomMode::Span, 0.0f, 2 * kSec, true, 0.5f),
         {2 * kSec, 4 * kSec}},
        {"default", {0, kSec}, zoom(ZoomMode::Default, 0.0f, 0, false, 0.0f), {0, 4 * kSec}},
        {"span of nothing", {kSec, 2 * kSec}, zoom(ZoomMode::Span, 0.0f, 0, false, 0.0f),
         {2 * kSec - 100'000, 2 * kSec}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        SetWindow(c.before.first, c.before.second);
        AppState const published = state;
        ZoomHotPath action = c.action;
        EXPECT_TRUE(action.Do(state));
        EXPECT_EQ(Window(), c.expected);
        EXPECT_EQ(published.hotPath->viewStart.GetNanos(), c.before.first);
    }

    // With nothing analysed there is no length to fit into: the window keeps its new width
    // from 0 rather than collapsing to [0, 0], which no view could draw.
    state.timeline->fixedEnd = Time::FromSeconds(30);
    SetWindow(kSec, 2 * kSec);
    ZoomHotPath action = zoom(ZoomMode::Factor, 0.5f, 0, false, 0.0f);
    EXPECT_TRUE(action.Do(state));
    // Half of 1 s is 0.5 s. Holding the end would give [1.5 s, 2 s], but with an analysed length
    // of 0 the window is placed at 0 and only its width is kept.
    EXPECT_EQ(Window(), (std::pair<int64_t, int64_t>{0, kSec / 2}));
}

}  // namespace
}  // namespace kesh::test
