#include "viewer/ui/ComponentTimeline.h"
#include "viewer/ui/WindowStyle.h"
#include "viewer/ui/ProfilerView.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/AppState.h"
#include "viewer/state/CopyOnWrite.h"
#include "viewer/state/MetricActions.h"
#include "viewer/state/NavigationActions.h"
#include "viewer/views/Input/InputEvent.h"

#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestPresentation.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeDisplay.h"

#include "tests/support/GuiTest.h"
#include "tests/support/RecordingEventSink.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kesh {
namespace {

// The render thread's graphics lock, counted.
class CountingLock : public VulkanView::PriorityLock {
public:
    void LockGraphics() override { ++locks; }
    void UnlockGraphics() override { ++unlocks; }

    int locks = 0;
    int unlocks = 0;
};

// The main window's part: the sink above the view.
class Window : public juce::Component, public test::RecordingEventSink {
public:
    Window(GfxOutputManager& outputs, CountingLock& lock, InputEventQueue& inputs)
        : view(outputs, lock, inputs, *this) {
        addAndMakeVisible(view);
    }
    void resized() override { view.setBounds(getLocalBounds()); }

    ProfilerView view;
};

// Views on a presenting lavapipe device whose outputs are child windows of the JUCE window.
class ProfilerViewTest : public test::PresentationTest {
protected:
    void SetUp() override {
        PresentationTest::SetUp();
        if (HasFatalFailure())
            return;
        outputs = std::make_unique<GfxOutputManager>(*device);
        outputs->RegisterOutputType(std::make_unique<GfxOutputTypeDisplay>());
        window = std::make_unique<Window>(*outputs, lock, inputs);
    }
    void TearDown() override {
        window.reset();
        outputs.reset();
        PresentationTest::TearDown();
    }

    std::vector<juce::Rectangle<int>> PanelBounds() const {
        ProfilerView const& view = window->view;
        return {view.connectionStatus.getBounds(), view.activeMetrics.getBounds(), view.tabBar.getBounds(),
                view.timeline.getBounds(),         view.hotPathSelection.getBounds(), view.timelineSelection.getBounds(),
                view.availableMetrics.getBounds()};
    }

    CountingLock lock;
    InputEventQueue inputs;
    std::unique_ptr<GfxOutputManager> outputs;
    std::unique_ptr<Window> window;
};

// A wheel step as JUCE reports it on `component`.
juce::MouseEvent WheelEvent(juce::Component& component) {
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), {10.0f, 10.0f}, {}, 0.0f, 0.0f, 0.0f,
                            0.0f, 0.0f, &component, &component, juce::Time::getCurrentTime(), {10.0f, 10.0f},
                            juce::Time::getCurrentTime(), 0, false);
}

juce::MouseWheelDetails Wheel(float deltaY) {
    juce::MouseWheelDetails wheel{};
    wheel.deltaY = deltaY;
    return wheel;
}

TEST_F(ProfilerViewTest, LayoutOfTheColumnsAndTheBottomPanel) {
    using R = juce::Rectangle<int>;
    struct Case {
        int width;
        int height;
        std::vector<R> bounds;  // status, active, tabs, timeline, hot path, selection, available
    };
    Case const cases[] = {
        // Side columns 200 wide, the selection panel from 600 to 800, the status as high as the
        // tab bar, toolbar and time bar, the tab bar one point below the top.
        {1000, 800, {{0, 0, 200, 72}, {0, 72, 200, 528}, {200, 1, 600, 24}, {200, 24, 600, 576},
                     {0, 600, 800, 200}, {0, 600, 800, 200}, {800, 0, 200, 800}}},
        // 20 % of 2000.
        {2000, 800, {{0, 0, 400, 72}, {0, 72, 400, 528}, {400, 1, 1200, 24}, {400, 24, 1200, 576},
                     {0, 600, 1600, 200}, {0, 600, 1600, 200}, {1600, 0, 400, 800}}},
        // Narrower than a side column: all to the available list.
        {120, 800, {{0, 0, 0, 72}, {0, 72, 0, 528}, {0, 1, 0, 24}, {0, 24, 0, 576},
                    {0, 600, 0, 200}, {0, 600, 0, 200}, {0, 0, 120, 800}}},
        // Lower than the selection panel: all to it.
        {1000, 150, {{0, 0, 200, 0}, {0, 0, 200, 0}, {200, 1, 600, 0}, {200, 0, 600, 0},
                     {0, 0, 800, 150}, {0, 0, 800, 150}, {800, 0, 200, 150}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        window->setSize(c.width, c.height);
        EXPECT_EQ(PanelBounds(), c.bounds);
    }

    // Only the timeline selection panel shows; the row above the tab bar is the view's own.
    window->setSize(1000, 800);
    EXPECT_FALSE(window->view.hotPathSelection.isVisible());
    EXPECT_TRUE(window->view.timelineSelection.isVisible());
    juce::Image const image = test::Snapshot(*window);
    EXPECT_TRUE(test::PixelIs(image, 500, 0, LayerColour(0)));
}

TEST_F(ProfilerViewTest, TabsAndResetChooseTheView) {
    ProfilerView& view = window->view;
    window->setSize(1000, 800);
    // Building the tabs posted nothing.
    EXPECT_TRUE(window->ActionsOfType<ActionChangeView>().empty());
    window->Clear();

    // 1. A click on "Hot Path", then on "Timeline".
    ASSERT_EQ(view.tabBar.getNumTabs(), 2);
    EXPECT_EQ(view.tabBar.getTabNames(), juce::StringArray({"Timeline", "Hot Path"}));
    view.tabBar.getTabButton(1)->triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return window->GetActions().size() == 1; }));
    EXPECT_TRUE(view.hotPathSelection.isVisible());
    EXPECT_FALSE(view.timelineSelection.isVisible());
    view.tabBar.getTabButton(0)->triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return window->GetActions().size() == 2; }));
    auto changes = window->ActionsOfType<ActionChangeView>();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]->view, ActiveView::HotPath);
    EXPECT_EQ(changes[1]->view, ActiveView::Timeline);
    EXPECT_FALSE(view.hotPathSelection.isVisible());

    // 2. ResetUI on "Timeline" posts nothing; on "Hot Path" it goes back with one change.
    window->Clear();
    view.ResetUI();
    EXPECT_TRUE(window->GetActions().empty());
    view.tabBar.setCurrentTabIndex(1, true);
    window->Clear();
    view.counters.Insert({1, "c", juce::Colours::red});
    view.channels.Insert({2, "t", juce::Colours::red});
    AppState paused;
    CopyOnWrite(paused.timeline).fixedEnd = Time(1);
    view.timeline.StateChanged(paused);
    ASSERT_TRUE(view.timeline.IsPaused());
    // The last session's switches: markers hidden, flows shown.
    ComponentToolbar& toolbar = view.timeline.GetToolbar();
    toolbar.GetMarkersButton().triggerClick();
    toolbar.GetFlowsButton().triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] {
        return window->ActionsOfType<ChangeMarkerVisibility>().size() == 1 &&
               window->ActionsOfType<ChangeFlowVisibility>().size() == 1;
    }));
    ASSERT_FALSE(toolbar.GetMarkersButton().getToggleState());
    window->Clear();
    view.ResetUI();
    // The next session's timeline starts with markers and without flows, and so do the buttons.
    EXPECT_EQ(toolbar.GetMarkersButton().getToggleState(), AppState().timeline->showMarkers);
    EXPECT_EQ(toolbar.GetFlowsButton().getToggleState(), AppState().timeline->showFlows);
    EXPECT_EQ(view.tabBar.getCurrentTabIndex(), 0);
    changes = window->ActionsOfType<ActionChangeView>();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]->view, ActiveView::Timeline);
    EXPECT_TRUE(view.timelineSelection.isVisible());
    EXPECT_FALSE(view.hotPathSelection.isVisible());
    EXPECT_TRUE(view.counters.entries.empty());
    EXPECT_TRUE(view.channels.entries.empty());
    EXPECT_FALSE(view.timeline.IsPaused());
    EXPECT_EQ(view.connectionStatus.GetLabel().getText(), "");
}

TEST_F(ProfilerViewTest, KeysChooseToolsAndPause) {
    ProfilerView& view = window->view;
    struct Case {
        juce::KeyPress key;
        bool consumed;
    };
    using Mods = juce::ModifierKeys;
    Case const cases[] = {
        {juce::KeyPress('1', Mods(), '1'), true},
        {juce::KeyPress('2', Mods(Mods::shiftModifier), '2'), true},
        {juce::KeyPress('3', Mods(Mods::ctrlModifier | Mods::altModifier), '3'), true},
        {juce::KeyPress('4', Mods(Mods::commandModifier), '4'), true},
        {juce::KeyPress(juce::KeyPress::spaceKey, Mods(), ' '), true},
        {juce::KeyPress('5', Mods(), '5'), false},
        {juce::KeyPress('a', Mods(), 'a'), false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.key.getTextDescription().toStdString());
        EXPECT_EQ(view.keyPressed(c.key), c.consumed);
    }
    auto const widgets = window->ActionsOfType<ActionChangeWidget>();
    ASSERT_EQ(widgets.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(widgets[static_cast<size_t>(i)]->widget, static_cast<WidgetMode>(i));
    EXPECT_EQ(window->ActionsOfType<TogglePause>().size(), 1u);
    EXPECT_EQ(window->GetActions().size(), 5u);
}

TEST_F(ProfilerViewTest, TimelineHostSizeWheelAndDrops) {
    ComponentTimeline& timeline = window->view.timeline;
    window->setSize(1000, 800);

    // 1. Each resize posts the drawing area's size; a state holding it posts nothing, any
    // other size posts it again.
    auto sizes = window->ActionsOfType<SetTimelineSize>();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(sizes.back()->sizePt, (SizePt{600, 552}));
    EXPECT_EQ(timeline.GetToolbar().getBounds(), juce::Rectangle<int>(0, 0, 600, 24));
    window->Clear();
    AppState state;
    CopyOnWrite(state.session).timelineSizePt = SizePt{600, 552};
    timeline.StateChanged(state);
    EXPECT_TRUE(window->GetActions().empty());
    CopyOnWrite(state.session).timelineSizePt = SizePt{600, 551};
    timeline.StateChanged(state);
    sizes = window->ActionsOfType<SetTimelineSize>();
    ASSERT_EQ(sizes.size(), 1u);
    EXPECT_EQ(sizes[0]->sizePt, (SizePt{600, 552}));
    timeline.setSize(600, 10);
    EXPECT_EQ(timeline.GetToolbar().getHeight(), 10);
    EXPECT_EQ(timeline.GetView().getHeight(), 0);
    EXPECT_EQ(window->ActionsOfType<SetTimelineSize>().back()->sizePt, (SizePt{600, 0}));

    // 2. The wheel over the drawing area zooms a live timeline once per step; the same step
    // passed up to the host itself, or any step while paused, does nothing.
    window->Clear();
    timeline.mouseWheelMove(WheelEvent(timeline.GetView()), Wheel(0.5f));
    timeline.mouseWheelMove(WheelEvent(timeline.GetView()), Wheel(-1.0f));
    timeline.mouseWheelMove(WheelEvent(timeline), Wheel(0.5f));
    auto const zooms = window->ActionsOfType<ZoomTimeline>();
    ASSERT_EQ(zooms.size(), 2u);
    EXPECT_EQ(zooms[0]->mode, ZoomMode::Factor);
    EXPECT_FLOAT_EQ(zooms[0]->factor, 0.95f);
    EXPECT_FLOAT_EQ(zooms[1]->factor, 1.1f);
    EXPECT_FALSE(zooms[0]->anchored);
    CopyOnWrite(state.timeline).fixedEnd = Time(1);
    timeline.StateChanged(state);
    window->Clear();
    timeline.mouseWheelMove(WheelEvent(timeline.GetView()), Wheel(0.5f));
    EXPECT_TRUE(window->GetActions().empty());

    // 3. Drops: one new row per identifier, in order, from the two lists only.
    juce::Component channels, counters, other;
    channels.setName("ActivitiesList");
    counters.setName("Counters");
    other.setName("Elsewhere");
    EXPECT_TRUE(timeline.isInterestedInDragSource({"3,7", &channels, {}}));
    EXPECT_TRUE(timeline.isInterestedInDragSource({"5", &counters, {}}));
    EXPECT_FALSE(timeline.isInterestedInDragSource({"3", &other, {}}));
    EXPECT_FALSE(timeline.isInterestedInDragSource({"3", nullptr, {}}));
    timeline.itemDropped({"3,7", &channels, {}});
    timeline.itemDropped({"5,9", &counters, {}});
    timeline.itemDropped({"4", &other, {}});
    auto const rows = window->ActionsOfType<AddActivityChannelMetric>();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]->channel, 3);
    EXPECT_EQ(rows[1]->channel, 7);
    EXPECT_EQ(rows[0]->metricID, MetricID());
    auto const counterRows = window->ActionsOfType<AddCountersMetric>();
    ASSERT_EQ(counterRows.size(), 2u);
    EXPECT_EQ(counterRows[0]->counter, 5);
    EXPECT_EQ(counterRows[1]->counter, 9);
    EXPECT_EQ(counterRows[0]->heightPt, 0);
    EXPECT_EQ(counterRows[0]->metricID, MetricID());
    EXPECT_EQ(window->GetActions().size(), 4u);
}

}  // namespace
}  // namespace kesh
