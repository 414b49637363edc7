#include "viewer/views/ViewHotPath.h"

#include "viewer/state/ActionHotPathSelect.h"
#include "viewer/state/CopyOnWrite.h"
#include "viewer/state/NavigationActions.h"
#include "viewer/views/Input/InputState.h"
#include "viewer/views/WidgetEvents.h"

#include "tests/support/RecordingEventSink.h"

#include <gtest/gtest.h>

#include <memory>

namespace kesh {
namespace {

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kOneMilli = 1'000'000;

// Data from 0 to 10 s, the timeline showing 4 s to 6 s, on a 1000 x 600 output at scale 1:
// the band is 24 px high, the handles 7.2 px wide, the track 7.2 .. 992.8.
class HotPathViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        state.reader.timeBounds = {Time(0), Time(10 * kSec)};
        CopyOnWrite(state.timeline).span = Time(2 * kSec);
        CopyOnWrite(state.timeline).fixedEnd = Time(6 * kSec);
        CopyOnWrite(state.hotPath).viewEnd = Time(2 * kSec);
        state.frameInfo = FrameInfo{{Time(4 * kSec), Time(6 * kSec)}, 1.0f};
        view.SetOutputSize(1000, 600);
        Apply();
    }
    void Apply() {
        view.SetAppState(state);
        view.LayoutSelector();
    }
    // The x of a time on the track.
    static float TrackX(int64_t t) { return 7.2f + static_cast<float>(t) / (10.0f * kSec) * 985.6f; }
    static InputState At(float x, float y, bool leftHeld = false) {
        InputState input;
        input.pointerInside = true;
        input.position = {x, y, 0};
        input.buttons[static_cast<size_t>(MouseKey::Left)] = leftHeld;
        return input;
    }
    Timespan LastAdjust() const {
        auto const adjusts = sink.ActionsOfType<AdjustTimespan>();
        return adjusts.empty() ? Timespan{Time(-1), Time(-1)} : adjusts.back()->timespan;
    }

    AppState state;
    test::RecordingEventSink sink;
    ViewHotPath view{sink};
};

TEST_F(HotPathViewTest, SelectorHandlesAndBodyAdjustTheSpan) {
    float const y = 20.0f;
    // 1. The left handle dragged far right stops 1 ms before the right end.
    view.MouseDown(MouseKey::Left, At(TrackX(4 * kSec) - 3.0f, y, true));
    EXPECT_EQ(view.GetSelector().GetPartState(TimespanSelector::LeftHandle), TimespanSelector::Dragged);
    view.MouseMove({500, 0, 0}, At(TrackX(9 * kSec), y, true));
    EXPECT_EQ(LastAdjust().start, Time(6 * kSec - kOneMilli));
    EXPECT_EQ(LastAdjust().end, Time(6 * kSec));
    view.MouseUp(MouseKey::Left, At(TrackX(9 * kSec), y));
    EXPECT_EQ(view.GetSelector().GetPartState(TimespanSelector::LeftHandle), TimespanSelector::Idle);

    // 2. The body dragged past the data's end keeps its length and stops at the end.
    view.MouseDown(MouseKey::Left, At(TrackX(5 * kSec), y, true));
    view.MouseMove({500, 0, 0}, At(990.0f, y, true));
    EXPECT_EQ(LastAdjust().start, Time(8 * kSec));
    EXPECT_EQ(LastAdjust().end, Time(10 * kSec));
    // Centred under the pointer inside the data.
    view.MouseMove({-500, 0, 0}, At(TrackX(3 * kSec), y, true));
    EXPECT_NEAR(static_cast<double>(LastAdjust().start.GetNanos()), 2.0 * kSec, 1e-5 * kSec);
    EXPECT_EQ(LastAdjust().end - LastAdjust().start, Time(2 * kSec));
    view.MouseUp(MouseKey::Left, At(TrackX(3 * kSec), y));

    // 3. Over the band but off the parts, a press drags nothing; a move only hovers.
    size_t const posted = sink.GetActions().size();
    view.MouseDown(MouseKey::Left, At(100, 5, true));
    view.MouseMove({1, 0, 0}, At(TrackX(5 * kSec), y));
    EXPECT_EQ(view.GetSelector().GetPartState(TimespanSelector::Body), TimespanSelector::Hovered);
    EXPECT_EQ(sink.GetActions().size(), posted);
}

TEST_F(HotPathViewTest, SelectorHighlightGoesWhenThePointerLeavesTheView) {
    // Leaving is told with the last position the pointer had over the view.
    InputState left = At(TrackX(5 * kSec), 20);
    view.MouseMove({1, 0, 0}, left);
    ASSERT_EQ(view.GetSelector().GetPartState(TimespanSelector::Body), TimespanSelector::Hovered);
    left.pointerInside = false;
    view.MouseMove({}, left);
    EXPECT_EQ(view.GetSelector().GetPartState(TimespanSelector::Body), TimespanSelector::Idle);

    // A drag goes on while the pointer is outside, and its release outside hovers nothing.
    view.MouseDown(MouseKey::Left, At(TrackX(5 * kSec), 20, true));
    InputState outside = At(TrackX(9 * kSec), 20, true);
    outside.pointerInside = false;
    view.MouseMove({400, 0, 0}, outside);
    EXPECT_EQ(view.GetSelector().GetPartState(TimespanSelector::Body), TimespanSelector::Dragged);
    outside.buttons[static_cast<size_t>(MouseKey::Left)] = false;
    view.MouseUp(MouseKey::Left, outside);
    EXPECT_EQ(view.GetSelector().GetPartState(TimespanSelector::Body), TimespanSelector::Idle);
}

TEST_F(HotPathViewTest, LiveTimelineHasNoWidgetsAndClicksReachOnlyTheSelector) {
    EXPECT_EQ(view.GetWidgetCount(), 3u);  // select mode, paused
    CopyOnWrite(state.timeline).fixedEnd.reset();
    Apply();
    EXPECT_EQ(view.GetWidgetCount(), 0u);
    CopyOnWrite(state.hotPath).hotPath = std::make_shared<HotPath>();
    Apply();
    // Live: the end is the data's end, so the body lies over 8 s .. 10 s.
    view.MouseDown(MouseKey::Left, At(300, 300, true));
    view.MouseUp(MouseKey::Left, At(300, 300));
    EXPECT_TRUE(sink.GetActions().empty());
    view.MouseDown(MouseKey::Left, At(TrackX(9 * kSec), 20, true));
    EXPECT_EQ(view.GetSelector().GetPartState(TimespanSelector::Body), TimespanSelector::Dragged);

    // Paused again in measure mode: still no widgets in the hot path.
    CopyOnWrite(state.timeline).fixedEnd = Time(6 * kSec);
    CopyOnWrite(state.session).widgetMode = WidgetMode::Measure;
    Apply();
    EXPECT_EQ(view.GetWidgetCount(), 0u);
    CopyOnWrite(state.session).widgetMode = WidgetMode::Pan;
    Apply();
    EXPECT_EQ(view.GetWidgetCount(), 3u);
}

TEST_F(HotPathViewTest, SelectClickPostsOneSelectionAtThePress) {
    // 1. Before a hot path exists nothing is posted.
    view.MouseDown(MouseKey::Left, At(500, 124, true));
    view.MouseUp(MouseKey::Left, At(500, 124));
    EXPECT_TRUE(sink.GetActions().empty());

    // 2. With one: the press posts the time at x 500 of the 0 .. 2 s window and the row y.
    CopyOnWrite(state.hotPath).hotPath = std::make_shared<HotPath>();
    Apply();
    view.MouseDown(MouseKey::Left, At(500, 124, true));
    auto const selects = sink.ActionsOfType<ActionHotPathSelect>();
    ASSERT_EQ(selects.size(), 1u);
    EXPECT_EQ(selects[0]->selectTime, 1 * kSec);
    EXPECT_EQ(selects[0]->selectY, 100);
    view.MouseUp(MouseKey::Left, At(500, 124));
    EXPECT_EQ(sink.GetActions().size(), 1u);

    // 3. A zoom anchors at the pointer's fraction; a pan drag keeps the time under the pointer.
    view.MouseMove({0, 0, 1}, At(250, 300));
    auto const zooms = sink.ActionsOfType<ZoomHotPath>();
    ASSERT_EQ(zooms.size(), 1u);
    EXPECT_FLOAT_EQ(zooms[0]->anchor, 0.25f);
    EXPECT_FLOAT_EQ(zooms[0]->factor, 0.8f);
    view.OnWidgetEvent(WidgetEventPan(WidgetEventPan::Drag, {500, 300}));  // no anchor: ignored
    view.OnWidgetEvent(WidgetEventPan(WidgetEventPan::Begin, {250, 300}));
    view.OnWidgetEvent(WidgetEventPan(WidgetEventPan::Drag, {500, 290}));
    auto const pans = sink.ActionsOfType<PanHotPath>();
    ASSERT_EQ(pans.size(), 1u);
    EXPECT_EQ(pans[0]->end, Time(kSec + kSec / 2));
    EXPECT_EQ(pans[0]->scrollPt, 10);
}

}  // namespace
}  // namespace kesh
