#include "viewer/ui/ProfilerView.h"

#include "kesh-gui/UITheme.h"

#include "viewer/state/EventSink.h"
#include "viewer/state/NavigationActions.h"

#include <algorithm>

namespace kesh {
namespace {

juce::Colour Layer(size_t index) {
    return juce::Colour(UITheme::Instance().layerColors[index]);
}

// The width of each side column of a view `width` wide.
int SideWidth(int width) {
    return std::max(150, juce::roundToInt(static_cast<float>(width) * 0.2f));
}

}  // namespace

ProfilerView::ProfilerView(GfxOutputManager& outputs, VulkanView::PriorityLock& lock, InputEventQueue& inputs,
                           EventSink& eventSink)
    : sink(eventSink),
      activeMetrics(counters, channels),
      tabBar(juce::TabbedButtonBar::TabsAtBottom),
      timeline(outputs, lock, inputs, eventSink),
      availableMetrics(eventSink) {
    tabBar.addTab("Timeline", Layer(2), 0);
    tabBar.addTab("Hot Path", Layer(2), 1);
    tabBar.setCurrentTabIndex(0, false);
    // After the tabs exist, so that building them posts nothing.
    tabBar.AddObserver(this);

    addAndMakeVisible(connectionStatus);
    addAndMakeVisible(activeMetrics);
    addAndMakeVisible(tabBar);
    addAndMakeVisible(timeline);
    addChildComponent(hotPathSelection);
    addAndMakeVisible(timelineSelection);
    addAndMakeVisible(availableMetrics);
    setOpaque(true);
}

ProfilerView::~ProfilerView() {
    tabBar.RemoveObserver(this);
}

void ProfilerView::ResetUI() {
    counters.entries.clear();
    channels.entries.clear();
    connectionStatus.ResetUI();
    activeMetrics.ResetUI();
    // The bar tells its observers also without a change message: from "Hot Path" this posts
    // the switch back to the timeline.
    tabBar.setCurrentTabIndex(0, false);
    timeline.ClearPaused();
    timeline.GetToolbar().ResetSwitches();
    hotPathSelection.ResetUI();
    hotPathSelection.setVisible(false);
    timelineSelection.ResetUI();
    timelineSelection.setVisible(true);
    availableMetrics.SetCounters(CounterList{});
    availableMetrics.SetActivityChannels(ActivityChannelList{});
}

void ProfilerView::resized() {
    UITheme const& theme = UITheme::Instance();
    int const w = getWidth();
    int const h = getHeight();
    int const side = SideWidth(w);

    int const a = std::min(w, side);
    availableMetrics.setBounds(w - a, 0, a, h);
    int const r = w - a;

    int const s = std::min(h, theme.PointSizeOr("selectionPanelHeight", 200));
    hotPathSelection.setBounds(0, h - s, r, s);
    timelineSelection.setBounds(0, h - s, r, s);
    int const t = h - s;

    int const tabBarHeight = theme.PointSizeOr("tabBarHeight", 24);
    int const l = std::min(r, side);
    int const statusHeight =
        std::min(t, tabBarHeight + theme.PointSizeOr("toolbarHeight", 24) + theme.PointSizeOr("timebarHeight", 24));
    connectionStatus.setBounds(0, 0, l, statusHeight);
    activeMetrics.setBounds(0, statusHeight, l, t - statusHeight);

    int const b = std::min(t, tabBarHeight);
    tabBar.setBounds(l, 1, r - l, b);
    timeline.setBounds(l, b, r - l, t - b);
}

void ProfilerView::paint(juce::Graphics& g) {
    g.fillAll(Layer(0));
    g.setColour(Layer(2));
    g.fillRect(0, 0, SideWidth(getWidth()), connectionStatus.getHeight());
}

bool ProfilerView::keyPressed(juce::KeyPress const& key) {
    juce::juce_wchar const character = key.getTextCharacter();
    if (character >= '1' && character <= '4') {
        sink.ActionProduced(std::make_unique<ActionChangeWidget>(static_cast<WidgetMode>(character - '1')));
        return true;
    }
    if (key.getKeyCode() == juce::KeyPress::spaceKey) {
        sink.ActionProduced(std::make_unique<TogglePause>());
        return true;
    }
    return false;
}

void ProfilerView::dragOperationEnded(juce::DragAndDropTarget::SourceDetails const&) {
    // The image's window took the focus for the drag and leaves none behind as it goes; whether
    // the window manager then hands the main window the focus back, and when, varies. A drop
    // elsewhere leaves the focus where it went.
    if (isShowing() && !hasKeyboardFocus(true) && getScreenBounds().contains(juce::Desktop::getMousePosition()))
        grabKeyboardFocus();
}

void ProfilerView::CurrentTabChanged(TabbedButtonBar& bar) {
    bool const hotPath = bar.getCurrentTabIndex() != 0;
    hotPathSelection.setVisible(hotPath);
    timelineSelection.setVisible(!hotPath);
    sink.ActionProduced(std::make_unique<ActionChangeView>(hotPath ? ActiveView::HotPath : ActiveView::Timeline));
}

}  // namespace kesh
