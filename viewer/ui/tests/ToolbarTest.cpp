#include "viewer/ui/ComponentToolbar.h"
#include "viewer/ui/WindowStyle.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/AppState.h"
#include "viewer/state/CopyOnWrite.h"
#include "viewer/state/MetricActions.h"
#include "viewer/state/NavigationActions.h"

#include "tests/support/GuiTest.h"
#include "tests/support/RecordingEventSink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh {
namespace {

// The timeline host's part: the sink the toolbar posts to.
class Host : public juce::Component, public test::RecordingEventSink {
public:
    explicit Host(int width) {
        addAndMakeVisible(toolbar);
        setSize(width, 24);
        toolbar.setBounds(getLocalBounds());
    }

    ComponentToolbar toolbar;
};

// Clicks like the user (asynchronously, through the button's own click path) and waits.
void Click(juce::Button& button) {
    size_t const before = dynamic_cast<Host*>(button.getTopLevelComponent())->GetActions().size();
    button.triggerClick();
    test::PumpUntil([&] { return dynamic_cast<Host*>(button.getTopLevelComponent())->GetActions().size() > before; },
                    std::chrono::seconds(5));
}

TEST(ToolbarTest, LayoutGivesTheZoomSelectorItsHundredPointsFirst) {
    // 1. Wide: the selector at the right end, pause left of it behind a one-point line, and
    // the stacked tools at their own widths.
    Host wide(600);
    ComponentToolbar& toolbar = wide.toolbar;
    EXPECT_EQ(toolbar.GetZoomSelector().getBounds(), juce::Rectangle<int>(500, 0, 100, 24));
    EXPECT_EQ(toolbar.GetPauseButton().getBounds(), juce::Rectangle<int>(475, 0, 24, 24));
    EXPECT_EQ(toolbar.GetStack().getBounds(), juce::Rectangle<int>(0, 0, 476, 24));
    std::vector<juce::Rectangle<int>> stacked;
    for (juce::Component* child : toolbar.GetStack().getChildren())
        stacked.push_back(child->getBounds());
    EXPECT_EQ(stacked, (std::vector<juce::Rectangle<int>>{{0, 0, 18, 24},
                                                          {18, 0, 24, 24},
                                                          {42, 0, 20, 24},
                                                          {62, 0, 26, 24},
                                                          {88, 0, 1, 24},
                                                          {89, 0, 24, 24},
                                                          {113, 0, 24, 24}}));
    juce::Image const image = test::Snapshot(wide);
    EXPECT_TRUE(test::PixelIs(image, 474, 12, LayerColour(0)));
    EXPECT_TRUE(test::PixelIs(image, 300, 12, LayerColour(5)));

    // 2. Narrower than the selector: it takes everything.
    Host narrow(80);
    EXPECT_EQ(narrow.toolbar.GetZoomSelector().getBounds(), juce::Rectangle<int>(0, 0, 80, 24));
    EXPECT_EQ(narrow.toolbar.GetPauseButton().getBounds(), juce::Rectangle<int>(-1, 0, 0, 24));
    EXPECT_EQ(narrow.toolbar.GetStack().getWidth(), 0);
}

TEST(ToolbarTest, ZoomSelectorShowsAndPostsThePresets) {
    Host host(600);
    ComponentZoomSelector& selector = host.toolbar.GetZoomSelector();
    AppState state;

    // 1. Only an exact preset span shows its text.
    struct Case {
        int64_t span;
        char const* text;
    };
    Case const cases[] = {{17'000'000, "17mS"},         {100'000'000, "100mS"},         {1'000'000'000, "1S"},
                          {10'000'000'000, "10S"},      {10'000'000'001, "Custom"},     {60'000'000'000, "60S"},
                          {9'999'999'999, "Custom"},    {0, "Custom"}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.span);
        CopyOnWrite(state.timeline).span = Time(c.span);
        host.toolbar.StateChanged(state);
        EXPECT_EQ(selector.GetLabel().getText(), c.text);
    }

    // 2. The menu lists the five presets; choosing "100mS" posts a span zoom without anchor,
    // and the label waits for the state.
    juce::StringArray items;
    int answer = 2;
    selector.showMenu = [&](juce::PopupMenu& menu) {
        for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
            items.add(it.getItem().text);
        return answer;
    };
    selector.triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return !host.GetActions().empty(); }));
    EXPECT_EQ(items, juce::StringArray({"17mS", "100mS", "1S", "10S", "60S"}));
    auto const zooms = host.ActionsOfType<ZoomTimeline>();
    ASSERT_EQ(zooms.size(), 1u);
    EXPECT_EQ(zooms[0]->mode, ZoomMode::Span);
    EXPECT_EQ(zooms[0]->span, Time(100'000'000));
    EXPECT_FALSE(zooms[0]->anchored);
    EXPECT_EQ(selector.GetLabel().getText(), "Custom");

    // 3. Dismissing the menu posts nothing.
    answer = 0;
    selector.triggerClick();
    test::PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(host.GetActions().size(), 1u);
}

TEST(ToolbarTest, ButtonsPostTheirActions) {
    Host host(600);
    ComponentToolbar& toolbar = host.toolbar;

    // 1. Tools 0 to 3, then pause.
    for (int widget = 0; widget < 4; ++widget)
        Click(toolbar.GetToolButton(widget));
    Click(toolbar.GetPauseButton());
    auto const widgets = host.ActionsOfType<ActionChangeWidget>();
    ASSERT_EQ(widgets.size(), 4u);
    for (int widget = 0; widget < 4; ++widget)
        EXPECT_EQ(widgets[static_cast<size_t>(widget)]->widget, static_cast<WidgetMode>(widget));
    EXPECT_EQ(host.ActionsOfType<TogglePause>().size(), 1u);

    // 2. The switches toggle on each click and post the new visibility: flows start off,
    // markers on.
    Click(toolbar.GetFlowsButton());
    Click(toolbar.GetFlowsButton());
    Click(toolbar.GetMarkersButton());
    auto const flows = host.ActionsOfType<ChangeFlowVisibility>();
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_TRUE(flows[0]->visible);
    EXPECT_FALSE(flows[1]->visible);
    auto const markers = host.ActionsOfType<ChangeMarkerVisibility>();
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_FALSE(markers[0]->visible);

    // 3. Without a sink above it the toolbar posts nothing, and does not fail.
    ComponentToolbar orphan;
    orphan.setSize(600, 24);
    orphan.GetToolButton(1).triggerClick();
    test::PumpFor(std::chrono::milliseconds(50));
}

TEST(ToolbarTest, StateSetsPauseEnabledButtonsAndTheHighlight) {
    Host host(600);
    ComponentToolbar& toolbar = host.toolbar;
    AppState state;

    // 1. Live: "pause"; paused: "play". The switch posts nothing.
    toolbar.StateChanged(state);
    EXPECT_FALSE(toolbar.GetPauseButton().getToggleState());
    CopyOnWrite(state.timeline).fixedEnd = Time(5);
    toolbar.StateChanged(state);
    EXPECT_TRUE(toolbar.GetPauseButton().getToggleState());
    EXPECT_TRUE(host.GetActions().empty());

    // 2. The hot path has no measure tool, flows or markers; the timeline has them again.
    CopyOnWrite(state.session).activeView = ActiveView::HotPath;
    toolbar.StateChanged(state);
    EXPECT_FALSE(toolbar.GetToolButton(3).isEnabled());
    EXPECT_FALSE(toolbar.GetFlowsButton().isEnabled());
    EXPECT_FALSE(toolbar.GetMarkersButton().isEnabled());
    for (int widget = 0; widget < 3; ++widget)
        EXPECT_TRUE(toolbar.GetToolButton(widget).isEnabled());
    EXPECT_TRUE(toolbar.GetPauseButton().isEnabled());
    CopyOnWrite(state.session).activeView = ActiveView::Timeline;
    toolbar.StateChanged(state);
    EXPECT_TRUE(toolbar.GetToolButton(3).isEnabled());
    EXPECT_TRUE(toolbar.GetMarkersButton().isEnabled());

    // 3. The current tool's square (22 points, centred on the pan button at 30, 12) in
    // Layer9; the select button's corner in the toolbar's own colour.
    CopyOnWrite(state.session).widgetMode = WidgetMode::Pan;
    toolbar.StateChanged(state);
    juce::Image const image = test::Snapshot(host);
    for (juce::Point<int> corner : {juce::Point<int>(19, 1), {40, 1}, {19, 22}, {40, 22}})
        EXPECT_TRUE(test::PixelIs(image, corner.x, corner.y, LayerColour(9)));
    EXPECT_TRUE(test::PixelIs(image, 41, 12, LayerColour(5)));
    EXPECT_TRUE(test::PixelIs(image, 1, 1, LayerColour(5)));
}

}  // namespace
}  // namespace kesh
