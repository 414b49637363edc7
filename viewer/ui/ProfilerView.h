#pragma once

#include "viewer/ui/ActiveMetricsList.h"
#include "viewer/ui/AvailableMetricsList.h"
#include "viewer/ui/ComponentConnectionStatus.h"
#include "viewer/ui/ComponentSelectionHotPath.h"
#include "viewer/ui/ComponentSelectionTimeline.h"
#include "viewer/ui/ComponentTimeline.h"
#include "viewer/ui/MetricLists.h"

#include "kesh-gui/TabbedButtonBar.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

class EventSink;
class GfxOutputManager;

// The main window's content while a session is open: connection status and shown metrics on
// the left, the tabs and the timeline host in the middle, the available metrics on the right
// and the selection panel of the current tab along the bottom. The drag-and-drop container in
// which metrics are dragged onto the timeline. Holds no session state: the application hands
// each new state to the panels, which are members (in the order it calls them:
// connectionStatus, activeMetrics, timeline, hotPathSelection, timelineSelection), and fills
// `counters` and `channels`. Main thread.
class ProfilerView : public juce::Component, public juce::DragAndDropContainer, public TabbedButtonBarObserver {
public:
    // Posts to `sink` (the main window), which must outlive the view, as must the rest.
    ProfilerView(GfxOutputManager& outputs, VulkanView::PriorityLock& lock, InputEventQueue& inputs, EventSink& sink);
    ~ProfilerView() override;

    // Ready for a new session: empty lists and panels, the "Timeline" tab (posting the view
    // change only when "Hot Path" was current), a live timeline.
    void ResetUI();

    void resized() override;
    void paint(juce::Graphics& g) override;
    // "1" to "4" (the text character, whatever the modifiers) choose the tool, space pauses
    // or resumes; anything else travels on.
    bool keyPressed(juce::KeyPress const& key) override;
    void CurrentTabChanged(TabbedButtonBar& bar) override;
    // A drag that ends over the view gives it the keyboard focus back, which the drag's image
    // (a window of its own) took while it lasted.
    void dragOperationEnded(juce::DragAndDropTarget::SourceDetails const& details) override;

private:
    EventSink& sink;

public:
    CounterList counters;
    ActivityChannelList channels;
    ComponentConnectionStatus connectionStatus;
    ActiveMetricsList activeMetrics;
    TabbedButtonBar tabBar;
    ComponentTimeline timeline;
    ComponentSelectionHotPath hotPathSelection;
    ComponentSelectionTimeline timelineSelection;
    AvailableMetricsList availableMetrics;
};

}  // namespace kesh
