#include "viewer/views/FlowInstance.h"
#include "viewer/views/ViewTimeline.h"
#include "viewer/views/WidgetBoxSelect.h"
#include "viewer/views/WidgetEvents.h"
#include "viewer/views/WidgetMeasure.h"
#include "viewer/views/WidgetPan.h"
#include "viewer/views/WidgetZoom.h"

#include "viewer/state/ActionTimelineSelect.h"
#include "viewer/state/NavigationActions.h"
#include "viewer/state/tests/StateTestSupport.h"
#include "viewer/views/Input/InputState.h"

#include "tests/support/RecordingEventSink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kesh {
namespace {

// Keeps a line per widget event it hears: "pan <phase> x,y", "zoom x,y *factor",
// "box x,y-x,y".
class EventLogView : public WidgetView {
public:
    void OnWidgetEvent(Event const& event) override {
        auto const point = [](Vector2f const& p) { return std::to_string(int(p.x)) + "," + std::to_string(int(p.y)); };
        if (auto const* pan = dynamic_cast<WidgetEventPan const*>(&event))
            log.push_back("pan " + std::to_string(pan->phase) + " " + point(pan->position));
        else if (auto const* zoom = dynamic_cast<WidgetEventZoom const*>(&event))
            log.push_back("zoom " + point(zoom->anchor) + " *" + std::to_string(zoom->factor));
        else if (auto const* box = dynamic_cast<WidgetEventBoxSelect const*>(&event))
            log.push_back("box " + point(box->start) + "-" + point(box->end));
    }
    std::vector<std::string> log;
};

InputState PointerAt(float x, float y) {
    InputState state;
    state.position = {x, y, 0.0f};
    return state;
}

TEST(InteractionWidgetsTest, PanReportsOnlyItsOwnButtonsDrag) {
    EventLogView view;
    view.AddWidget(std::make_unique<WidgetPan>(view, MouseKey::Left));
    view.AddWidget(std::make_unique<WidgetPan>(view, MouseKey::Middle));
    InputState state = PointerAt(10, 20);
    state.buttons[static_cast<size_t>(MouseKey::Middle)] = true;
    view.MouseDown(MouseKey::Middle, state);
    state.position = {15, 25, 0};
    view.MouseMove({5, 5, 0}, state);
    state.buttons[static_cast<size_t>(MouseKey::Middle)] = false;
    view.MouseUp(MouseKey::Middle, state);
    EXPECT_EQ(view.log, (std::vector<std::string>{"pan 0 10,20", "pan 1 15,25", "pan 2 15,25"}));

    // A movement after the release drags nothing; a release without a press still ends.
    view.log.clear();
    view.MouseMove({1, 1, 0}, state);
    view.MouseUp(MouseKey::Left, PointerAt(3, 4));
    EXPECT_EQ(view.log, (std::vector<std::string>{"pan 2 3,4"}));
}

TEST(InteractionWidgetsTest, ZoomByWheelAtThePointerAndByDragAtThePress) {
    EventLogView view;
    view.AddWidget(std::make_unique<WidgetZoom>(view, 0.2f, 0.02f));
    // 1. A wheel step of +1 at speed 0.2 zooms in to 0.8 at the pointer.
    view.MouseMove({0, 0, 1}, PointerAt(100, 50));
    ASSERT_EQ(view.log.size(), 1u);
    EXPECT_EQ(view.log[0], "zoom 100,50 *0.800000");

    // 2. Dragging the left button 10 px down at speed 0.02 gives 0.8 at the press point;
    // a purely horizontal drag reports the factor 1.
    view.log.clear();
    InputState held = PointerAt(40, 70);
    held.buttons[static_cast<size_t>(MouseKey::Left)] = true;
    held.pressPositions[static_cast<size_t>(MouseKey::Left)] = {40, 60};
    view.MouseMove({0, 10, 0}, held);
    view.MouseMove({7, 0, 0}, held);
    EXPECT_EQ(view.log, (std::vector<std::string>{"zoom 40,60 *0.800000", "zoom 40,60 *1.000000"}));

    // 3. Without a drag speed, dragging zooms nothing.
    EventLogView wheelOnly;
    wheelOnly.AddWidget(std::make_unique<WidgetZoom>(wheelOnly, 0.2f, 0.0f));
    wheelOnly.MouseMove({0, 10, 0}, held);
    EXPECT_TRUE(wheelOnly.log.empty());
}

TEST(InteractionWidgetsTest, BoxSelectReportsAtReleaseOrAtOncePerPoint) {
    EventLogView view;
    view.AddWidget(std::make_unique<WidgetBoxSelect>(view, Vector4f{1, 1, 0, 1}, false));
    InputState state = PointerAt(50, 60);
    state.buttons[static_cast<size_t>(MouseKey::Left)] = true;
    view.MouseDown(MouseKey::Right, state);
    view.MouseDown(MouseKey::Left, state);
    state.position = {20, 90, 0};
    view.MouseMove({-30, 30, 0}, state);
    EXPECT_TRUE(view.log.empty());
    view.MouseUp(MouseKey::Left, state);
    EXPECT_EQ(view.log, (std::vector<std::string>{"box 50,60-20,90"}));

    // Point mode: the press reports a box of no size at once, the release nothing.
    EventLogView points;
    points.AddWidget(std::make_unique<WidgetBoxSelect>(points, Vector4f{1, 1, 0, 1}, true));
    points.MouseDown(MouseKey::Left, PointerAt(7, 8));
    points.MouseMove({3, 3, 0}, state);
    points.MouseUp(MouseKey::Left, PointerAt(10, 11));
    EXPECT_EQ(points.log, (std::vector<std::string>{"box 7,8-7,8"}));
}

TEST(InteractionWidgetsTest, MeasureSpanLabel) {
    EXPECT_EQ(WidgetMeasure::FormatSpan(1'234'567), "1.235 ms");
    EXPECT_EQ(WidgetMeasure::FormatSpan(0), "0.000 ms");
}

constexpr int64_t kMs = 1'000'000;

// A paused timeline 1000 px wide showing [0, 100 ms), at scale 1, with the store's session.
class TimelineWidgetsTest : public test::StateTest {
protected:
    void Show(WidgetMode mode, std::optional<Time> end = Time(100 * kMs)) {
        CopyOnWrite(state.timeline).fixedEnd = end;
        CopyOnWrite(state.timeline).span = Time(100 * kMs);
        CopyOnWrite(state.session).widgetMode = mode;
        view.SetOutputSize(1000, 600);
        view.SetAppState(state);
    }
    WidgetMeasure* Measure() {
        // The measure widget comes first in its set.
        Show(WidgetMode::Measure);
        return measure;
    }

    test::RecordingEventSink sink;
    ViewTimeline view{sink};
    WidgetMeasure* measure = nullptr;
};

TEST_F(TimelineWidgetsTest, ToolsBuildTheirWidgetSetsOnlyWhileTheEndIsFixed) {
    struct Case {
        WidgetMode mode;
        std::optional<Time> end;
        size_t widgets;
    };
    Case const cases[] = {{WidgetMode::Select, Time(100 * kMs), 3}, {WidgetMode::Pan, Time(100 * kMs), 3},
                          {WidgetMode::Zoom, Time(100 * kMs), 2},   {WidgetMode::Measure, Time(100 * kMs), 3},
                          {WidgetMode::Select, std::nullopt, 0},    {WidgetMode::Zoom, std::nullopt, 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        Show(c.mode, c.end);
        EXPECT_EQ(view.GetWidgetCount(), c.widgets);
    }
}

TEST_F(TimelineWidgetsTest, BoxSelectionIsTheSameInEitherDirection) {
    Show(WidgetMode::Select);
    CopyOnWrite(CopyOnWrite(state.session).metrics).scrollPt = 10;
    view.SetAppState(state);
    view.OnWidgetEvent(WidgetEventBoxSelect({125, 50}, {250, 200}));
    view.OnWidgetEvent(WidgetEventBoxSelect({250, 200}, {125, 50}));
    view.OnWidgetEvent(WidgetEventBoxSelect({250, 50}, {125, 200}));
    auto const selects = sink.ActionsOfType<ActionTimelineSelect>();
    ASSERT_EQ(selects.size(), 3u);
    for (ActionTimelineSelect const* select : selects) {
        EXPECT_EQ(select->start, Time(12'500'000));
        EXPECT_EQ(select->end, Time(25 * kMs));
        EXPECT_EQ(select->topPt, 10 + 50 - 24);
        EXPECT_EQ(select->bottomPt, 10 + 200 - 24);
    }
}

TEST_F(TimelineWidgetsTest, ZoomAnchorsAtThePointersFraction) {
    Show(WidgetMode::Zoom);
    view.MouseMove({0, 0, 1}, PointerAt(250, 40));
    auto const zooms = sink.ActionsOfType<ZoomTimeline>();
    ASSERT_EQ(zooms.size(), 1u);
    EXPECT_EQ(zooms[0]->mode, ZoomMode::Factor);
    EXPECT_FLOAT_EQ(zooms[0]->factor, 0.8f);
    EXPECT_FLOAT_EQ(zooms[0]->anchor, 0.25f);
    EXPECT_TRUE(zooms[0]->anchored);
}

TEST_F(TimelineWidgetsTest, PanKeepsTheTimeUnderThePointerAndScrollsVertically) {
    Show(WidgetMode::Pan);
    CopyOnWrite(CopyOnWrite(state.session).metrics).scrollPt = 40;
    view.SetAppState(state);
    // 1. A drag before any press has no anchor and posts nothing.
    view.OnWidgetEvent(WidgetEventPan(WidgetEventPan::Drag, {500, 100}));
    EXPECT_TRUE(sink.GetActions().empty());

    // 2. Pressed at x 200 (20 ms) and dragged to x 500: 20 ms now lies at x 500, so the
    // window ends at 70 ms; 30 px up scrolls 30 points down.
    view.OnWidgetEvent(WidgetEventPan(WidgetEventPan::Begin, {200, 100}));
    view.OnWidgetEvent(WidgetEventPan(WidgetEventPan::Drag, {500, 70}));
    auto const pans = sink.ActionsOfType<PanTimeline>();
    ASSERT_EQ(pans.size(), 1u);
    EXPECT_EQ(pans[0]->end, Time(70 * kMs));
    EXPECT_EQ(pans[0]->scrollPt, 70);

    // 3. After the end, drags post nothing again; neither does anything without a width.
    view.OnWidgetEvent(WidgetEventPan(WidgetEventPan::End, {500, 70}));
    view.OnWidgetEvent(WidgetEventPan(WidgetEventPan::Drag, {600, 70}));
    view.SetOutputSize(0, 600);
    view.OnWidgetEvent(WidgetEventPan(WidgetEventPan::Begin, {200, 100}));
    view.OnWidgetEvent(WidgetEventPan(WidgetEventPan::Drag, {500, 70}));
    view.OnWidgetEvent(WidgetEventZoom({100, 10}, 0.8f));
    view.OnWidgetEvent(WidgetEventBoxSelect({100, 50}, {300, 200}));
    EXPECT_EQ(sink.GetActions().size(), 1u);
}

TEST_F(TimelineWidgetsTest, MeasureShowsTheSpanAndCancelsOnTheSamePoint) {
    WidgetMeasure widget(view);
    Show(WidgetMode::Measure);
    // 1. Press and release at x 100, move to x 400, release: 10 ms to 40 ms shown.
    widget.MouseDown(MouseKey::Left, PointerAt(100, 300));
    widget.MouseUp(MouseKey::Left, PointerAt(100, 300));
    EXPECT_EQ(widget.GetPhase(), WidgetMeasure::SecondMoving);
    widget.MouseMove({300, 0, 0}, PointerAt(400, 300));
    widget.MouseUp(MouseKey::Left, PointerAt(400, 300));
    EXPECT_EQ(widget.GetPhase(), WidgetMeasure::Shown);
    ASSERT_TRUE(widget.GetFirstPoint().has_value() && widget.GetSecondPoint().has_value());
    EXPECT_EQ(widget.GetFirstPoint()->time, 10 * kMs);
    EXPECT_EQ(widget.GetSecondPoint()->time, 40 * kMs);
    EXPECT_EQ(widget.GetSecondPoint()->channel, WidgetMeasure::kNoChannel);

    // 2. A new measure whose second release falls on the first point cancels.
    widget.MouseDown(MouseKey::Left, PointerAt(200, 300));
    widget.MouseUp(MouseKey::Left, PointerAt(200, 300));
    widget.MouseUp(MouseKey::Left, PointerAt(200, 300));
    EXPECT_EQ(widget.GetPhase(), WidgetMeasure::Idle);
    EXPECT_FALSE(widget.GetFirstPoint().has_value());

    // 3. The right button clears a shown measure.
    widget.MouseDown(MouseKey::Left, PointerAt(100, 300));
    widget.MouseUp(MouseKey::Left, PointerAt(100, 300));
    widget.MouseUp(MouseKey::Left, PointerAt(300, 300));
    widget.MouseDown(MouseKey::Right, PointerAt(300, 300));
    EXPECT_EQ(widget.GetPhase(), WidgetMeasure::Idle);
    EXPECT_FALSE(widget.GetSecondPoint().has_value());
}

TEST_F(TimelineWidgetsTest, MeasurePointsSnapWithinOnePercentToTheNearerLevel) {
    // Channel 3: a level-0 activity 10..60 ms and a level-1 child 30.5..50 ms; a flow ends on
    // channel 3 at level 0 at 29.6 ms. One row of 96 points (4 levels) under the 24-point bar.
    uint64_t const outer = Start(3, 10 * kMs, "Outer");
    Activity(3, 30 * kMs + kMs / 2, 50 * kMs, "Inner");
    Stop(3, outer, 60 * kMs);
    Flow(5 * kMs, 4, 0, 29 * kMs + 600'000, 3, 0);
    Snapshot(0, 100 * kMs, {3, 4});
    AddRow(MetricState::Type::ActivityChannel, 3, 96);
    Show(WidgetMode::Measure);
    WidgetMeasure widget(view);

    struct Case {
        char const* name;
        Vector2f position;
        WidgetMeasure::Point expected;
    };
    // y 24 + 96 - 12 = 108 is level 0, y 84 level 1; 1 % of the window is 1 ms.
    Case const cases[] = {
        {"the start edge within 1 %", {105, 108}, {10 * kMs, 3, 0}},
        {"the nearer of the flow end and the child's start, by level 0", {300, 108}, {29 * kMs + 600'000, 3, 0}},
        {"the same place at level 1 takes the child", {300, 84}, {30 * kMs + kMs / 2, 3, 1}},
        {"nothing within 1 %", {200, 108}, {20 * kMs, WidgetMeasure::kNoChannel, 0}},
        {"over the time bar", {125, 10}, {12'500'000, WidgetMeasure::kNoChannel, 0}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<WidgetMeasure::Point> const point = widget.FindPoint(c.position);
        ASSERT_TRUE(point.has_value());
        EXPECT_EQ(point->time, c.expected.time);
        EXPECT_EQ(point->channel, c.expected.channel);
        EXPECT_EQ(point->level, c.expected.level);
    }
}

}  // namespace
}  // namespace kesh

namespace kesh {
namespace {

TEST(TimelineFlowsTest, ShapeFollowsTheHorizontalDistance) {
    struct Case {
        float dx;
        float shape;
    };
    Case const cases[] = {{0, 3.0f}, {50, 3.0f}, {325, 2.05f}, {600, 1.1f}, {2000, 1.1f}, {-300, 3.0f}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.dx);
        FlowInstance const flow = FlowInstance::Between(10, 20, 10 + c.dx, 70, 1.3f);
        EXPECT_NEAR(flow.shape, c.shape, 1e-5f);
        EXPECT_EQ(flow.dx, c.dx);
        EXPECT_EQ(flow.dy, 50.0f);
        EXPECT_EQ(flow.intensity, 1.3f);
    }
}

TEST(TimelineFlowsTest, MarkerTextsReadAsUtf8WithReplacements) {
    // Bytes of 0x80 and above survive into the text; a stray continuation byte, a byte that
    // can't start a sequence and a cut sequence each read as U+FFFD.
    std::string_view const bytes("A\xC3\xA9\x80\xFF\xE2\x82", 7);
    std::vector<char32_t> const code = String(bytes).ToUTF32();
    ASSERT_GE(code.size(), 4u);
    EXPECT_EQ(code[0], U'A');
    EXPECT_EQ(code[1], U'\u00E9');
    EXPECT_EQ(code[2], U'\uFFFD');
    EXPECT_EQ(code[3], U'\uFFFD');
    for (char32_t const c : code)
        EXPECT_TRUE(c == U'A' || c == U'\u00E9' || c == U'\uFFFD') << static_cast<uint32_t>(c);
}

}  // namespace
}  // namespace kesh
