#pragma once

#include "viewer/ui/MetricLists.h"

#include "kesh-gui/StackingViewport.h"
#include "kesh-gui/ViewportWithAutoSize.h"

#include "viewer/state/MetricsState.h"

#include "kesh-core/Time.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kesh {

class AppState;
struct SessionState;

// The labels column left of the timeline: one row per metric row of the timeline, in its
// order and at its height, so that each label sits beside its graph. Scrolling it by hand
// scrolls the timeline (PanTimeline to the nearest enclosing sink); its buttons remove
// metrics and counters. Main thread.
class ActiveMetricsList : public juce::Component, public ViewportWithAutoSize::Listener {
public:
    // Both lists must outlive this one; the rows read names and colours from them.
    ActiveMetricsList(CounterList& counterList, ActivityChannelList& channelList);
    ~ActiveMetricsList() override;

    // When the state holds another metrics object than the one shown, rebuilds the rows if
    // they differ from those shown (not for the timeline's size alone) and scrolls them to
    // its scroll position; otherwise only notes the timeline's fixed end.
    void StateChanged(AppState const& state);
    // No rows, no scroll; the next state's metrics show whatever object they are.
    void ResetUI();

    void ViewportScrolled(ViewportWithAutoSize* viewport, juce::Rectangle<int> const& visibleArea) override;

    void resized() override;
    void paint(juce::Graphics& g) override;

    ComponentStack& GetStack() { return viewport.stack; }
    ViewportWithAutoSize& GetViewport() { return viewport.viewport; }

private:
    // Builds a row for each metric row, in its order and at its height.
    void BuildRows(MetricsState const& metrics);

    CounterList& counters;
    ActivityChannelList& channels;
    std::shared_ptr<SessionState const> shownSession;
    // The timeline's fixed end, or 0 while it follows the live end.
    Time endTime;
    StackingViewport viewport;
    int32_t scroll = 0;
    // The metric rows the shown rows were built from, and how many channels and counters the
    // lists they took their names from held.
    std::vector<MetricState> shownRows;
    std::pair<size_t, size_t> shownNames;
};

}  // namespace kesh
