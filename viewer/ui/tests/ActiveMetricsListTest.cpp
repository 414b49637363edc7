#include "viewer/ui/ActiveMetricsList.h"
#include "viewer/ui/ComponentChannelArea.h"
#include "viewer/ui/ComponentCountersArea.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/CopyOnWrite.h"
#include "viewer/state/MetricActions.h"
#include "viewer/state/NavigationActions.h"
#include "viewer/state/tests/StateTestSupport.h"

#include "tests/support/GuiTest.h"
#include "tests/support/RecordingEventSink.h"

#include <gtest/gtest.h>

#include <vector>

namespace kesh {
namespace {

using Type = MetricState::Type;

// The profiler view's part: the lists the rows read, the drag container, and the sink the
// rows post to.
class Window : public juce::Component, public juce::DragAndDropContainer, public test::RecordingEventSink {
public:
    Window() {
        for (uint16_t id : {1, 2})
            channels.Insert({id, "Channel " + juce::String(id), juce::Colour(0xFFFFFFFF)});
        for (uint16_t id : {3, 5, 7})
            counters.Insert({id, "Counter " + juce::String(id), juce::Colour(0xFF00FF00)});
        addAndMakeVisible(list);
        setSize(200, 300);
    }
    void resized() override { list.setBounds(getLocalBounds()); }

    CounterList counters;
    ActivityChannelList channels;
    ActiveMetricsList list{counters, channels};
};

class ActiveMetricsListTest : public test::StateTest {
protected:
    MetricState& Counters(std::initializer_list<uint16_t> ids, int32_t heightPt) {
        MetricState& row = AddRow(Type::Counters, 0xFFFF, heightPt);
        row.counters.assign(ids.begin(), ids.end());
        return row;
    }

    Window window;
};

std::vector<juce::Rectangle<int>> Bounds(juce::Component& parent) {
    std::vector<juce::Rectangle<int>> bounds;
    for (juce::Component* child : parent.getChildren())
        bounds.push_back(child->getBounds());
    return bounds;
}

TEST_F(ActiveMetricsListTest, RowsFollowTheMetricRows) {
    AddRow(Type::ActivityChannel, 1, 144);
    MetricState const& counters = Counters({3, 5, 3, 7, 99}, 120);
    AddRow(Type::ActivityChannel, 9, 144);  // not in the channel list
    AddRow(Type::ActivityChannel, 2, 100);
    window.list.StateChanged(state);

    // 1. Three rows at the metrics' heights; the missing channel's row leaves no gap.
    ComponentStack& stack = window.list.GetStack();
    int const width = stack.getWidth();
    EXPECT_EQ(Bounds(stack), (std::vector<juce::Rectangle<int>>{
                                 {0, 0, width, 144}, {0, 144, width, 120}, {0, 264, width, 100}}));
    auto* channelArea = dynamic_cast<ComponentChannelArea*>(stack.getChildComponent(0));
    ASSERT_NE(channelArea, nullptr);
    EXPECT_EQ(channelArea->GetLabel().getText(), "Channel 1");

    // 2. The counters area: a 28-point band, then one 23-point row per listed counter, each
    // once (3 twice, 99 not listed).
    auto* area = dynamic_cast<ComponentCountersArea*>(stack.getChildComponent(1));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->GetStack().getY(), 28);
    EXPECT_EQ(Bounds(area->GetStack()), (std::vector<juce::Rectangle<int>>{
                                            {0, 0, width, 23}, {0, 23, width, 23}, {0, 46, width, 23}}));

    // 3. Counters dropped from the counters list join this row, which asks for room for one
    // more row; a drag from the channels list is not taken.
    juce::Component countersList, channelsList;
    countersList.setName("Counters");
    channelsList.setName("ActivitiesList");
    EXPECT_FALSE(area->isInterestedInDragSource({"1", &channelsList, {}}));
    ASSERT_TRUE(area->isInterestedInDragSource({"5,12", &countersList, {}}));
    area->itemDropped({"5,12", &countersList, {}});
    auto const added = window.ActionsOfType<AddCountersMetric>();
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0]->counter, 5);
    EXPECT_EQ(added[1]->counter, 12);
    EXPECT_EQ(added[0]->heightPt, 51 + 23 * 3);
    EXPECT_EQ(added[1]->metricID, counters.id);

    // 4. The bands in the theme's colours.
    juce::Image const image = test::Snapshot(window);
    EXPECT_TRUE(test::PixelIs(image, 2, 2, juce::Colour(UITheme::Instance().layerColors[7])));
    EXPECT_TRUE(test::PixelIs(image, 2, 100, juce::Colour(UITheme::Instance().layerColors[4])));

    // 5. Only other rows rebuild the rows: not another tool, nor the timeline's new size
    // (a resize of the window, at every step), whose scroll still applies; a new height does.
    juce::Component* const first = stack.getChildComponent(0);
    CopyOnWrite(state.session).widgetMode = WidgetMode::Pan;
    window.list.StateChanged(state);
    EXPECT_EQ(stack.getChildComponent(0), first);
    juce::Component::SafePointer<juce::Component> const shown(first);
    MetricsState& metrics = CopyOnWrite(CopyOnWrite(state.session).metrics);
    metrics.sizePt = {640, 90};
    metrics.scrollPt = 30;
    window.list.StateChanged(state);
    EXPECT_EQ(shown.getComponent(), first);
    EXPECT_EQ(window.list.GetViewport().getViewPositionY(), 30);
    CopyOnWrite(CopyOnWrite(state.session).metrics).metrics[0].heightPt = 150;
    window.list.StateChanged(state);
    EXPECT_EQ(shown, nullptr);
    EXPECT_EQ(stack.getChildComponent(0)->getHeight(), 150);
    window.list.ResetUI();
    EXPECT_EQ(stack.getNumChildComponents(), 0);
}

TEST_F(ActiveMetricsListTest, OnlyTheUsersScrollingPansTheTimeline) {
    for (uint16_t channel : {1, 2, 1, 2})
        AddRow(Type::ActivityChannel, channel, 144);
    CopyOnWrite(CopyOnWrite(state.session).metrics).scrollPt = 100;
    window.list.StateChanged(state);
    ViewportWithAutoSize& viewport = window.list.GetViewport();

    // 1. The rebuild scrolls to the state's position and posts nothing.
    test::PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(viewport.getViewPositionY(), 100);
    EXPECT_TRUE(window.GetActions().empty());

    // 2. Live: the user's scroll pans with end 0, once per change.
    viewport.setViewPosition(0, 150);
    ASSERT_TRUE(test::PumpUntil([&] { return !window.GetActions().empty(); }));
    test::PumpFor(std::chrono::milliseconds(50));
    auto pans = window.ActionsOfType<PanTimeline>();
    ASSERT_EQ(pans.size(), 1u);
    EXPECT_EQ(pans[0]->end, Time());
    EXPECT_EQ(pans[0]->scrollPt, 150);

    // 3. Paused: the pan keeps the paused end.
    CopyOnWrite(state.timeline).fixedEnd = Time::FromSeconds(5);
    window.list.StateChanged(state);
    viewport.setViewPosition(0, 40);
    ASSERT_TRUE(test::PumpUntil([&] { return window.ActionsOfType<PanTimeline>().size() == 2; }));
    pans = window.ActionsOfType<PanTimeline>();
    EXPECT_EQ(pans[1]->end, Time::FromSeconds(5));
    EXPECT_EQ(pans[1]->scrollPt, 40);
    EXPECT_EQ(window.GetActions().size(), 2u);
}

// Thousands of rows, as a drop of a whole channel list adds them: a rebuild lays the column
// out once (and once more where the scroll bar it brings narrows it), not once for every row
// taken away and added, which kept the message thread for minutes after a drop of 5,000
// channels and at every step of a resize of the window.
TEST_F(ActiveMetricsListTest, ARebuildOfThousandsOfRowsLaysTheColumnOutOnce) {
    for (int id = 100; id < 5100; ++id) {
        window.channels.Insert({static_cast<uint16_t>(id), "Thread " + juce::String(id), juce::Colour(0xFFFFFFFF)});
        AddRow(Type::ActivityChannel, static_cast<uint16_t>(id), 144);
    }
    struct ResizeCounter : juce::ComponentListener {
        void componentMovedOrResized(juce::Component&, bool, bool wasResized) override { resizes += wasResized ? 1 : 0; }
        int resizes = 0;
    } counter;
    ComponentStack& stack = window.list.GetStack();
    stack.addComponentListener(&counter);

    window.list.StateChanged(state);
    ASSERT_EQ(stack.getNumChildComponents(), 5000);
    EXPECT_EQ(stack.getChildComponent(4999)->getBounds(), juce::Rectangle<int>(0, 4999 * 144, stack.getWidth(), 144));
    EXPECT_EQ(stack.getHeight(), 5000 * 144);
    EXPECT_LE(counter.resizes, 2);

    // The first row removed: the new rows take the places of the old, which are gone.
    counter.resizes = 0;
    juce::Component::SafePointer<juce::Component> const old(stack.getChildComponent(0));
    auto& rows = CopyOnWrite(CopyOnWrite(state.session).metrics).metrics;
    rows.erase(rows.begin());
    window.list.StateChanged(state);
    ASSERT_EQ(stack.getNumChildComponents(), 4999);
    EXPECT_EQ(old, nullptr);
    auto* first = dynamic_cast<ComponentChannelArea*>(stack.getChildComponent(0));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetLabel().getText(), "Thread 101");
    EXPECT_EQ(stack.getHeight(), 4999 * 144);
    EXPECT_LE(counter.resizes, 2);
    stack.removeComponentListener(&counter);
}

// A row removed by its own button is hidden at once and leaves its parent after the click
// has been handled; AddressSanitizer watches the click's way back through JUCE.
TEST_F(ActiveMetricsListTest, CloseAndRemoveButtonsPostAndTheRowGoes) {
    MetricState const& channel = AddRow(Type::ActivityChannel, 1, 144);
    MetricState const& counters = Counters({3, 5, 7}, 120);
    window.list.StateChanged(state);
    ComponentStack& stack = window.list.GetStack();
    auto* channelArea = dynamic_cast<ComponentChannelArea*>(stack.getChildComponent(0));
    auto* area = dynamic_cast<ComponentCountersArea*>(stack.getChildComponent(1));
    ASSERT_TRUE(channelArea != nullptr && area != nullptr);

    // 1. The channel's close button asks for the row's removal; the row waits for the state.
    channelArea->GetCloseButton().triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return window.ActionsOfType<RemoveMetric>().size() == 1; }));
    EXPECT_EQ(window.ActionsOfType<RemoveMetric>()[0]->metricID, channel.id);
    EXPECT_EQ(stack.getNumChildComponents(), 2);

    // 2. A counter's remove button: RemoveCounter, and the rows below move up.
    auto* counterRow = dynamic_cast<ComponentRemovableCounter*>(area->GetStack().getChildComponent(1));
    ASSERT_NE(counterRow, nullptr);
    counterRow->GetRemoveButton().triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return area->GetStack().getNumChildComponents() == 2; }));
    auto const removedCounters = window.ActionsOfType<RemoveCounter>();
    ASSERT_EQ(removedCounters.size(), 1u);
    EXPECT_EQ(removedCounters[0]->metricID, counters.id);
    EXPECT_EQ(removedCounters[0]->counter, 5);
    EXPECT_EQ(area->GetStack().getChildComponent(1)->getY(), 23);

    // 3. The counters area's close button: RemoveMetric, and the area goes with everything in it.
    juce::Component::SafePointer<juce::Component> const gone(area);
    area->GetCloseButton().triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return gone == nullptr; }));
    EXPECT_EQ(window.ActionsOfType<RemoveMetric>().size(), 2u);
    EXPECT_EQ(window.ActionsOfType<RemoveMetric>()[1]->metricID, counters.id);
    EXPECT_EQ(stack.getNumChildComponents(), 1);
}

}  // namespace
}  // namespace kesh
