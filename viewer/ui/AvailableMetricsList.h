#pragma once

#include "viewer/ui/ComponentFolder.h"
#include "viewer/ui/MetricLists.h"

#include "kesh-gui/StackingViewport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace kesh {

class EventSink;

// A metric list box, sized to all its rows inside the column's viewport: a drag's image shows
// only the dragged rows that the viewport shows, not thousands of rows taller than any
// window the image could be drawn in.
class MetricListBox : public juce::ListBox {
public:
    juce::ScaledImage createSnapshotOfRows(juce::SparseSet<int> const& rows, int& x, int& y) override;
};

// The profiler view's right column: the session's activity channels and counters, each in
// a collapsible folder of a multi-selection list box, for adding to the timeline by a row's
// push button, a left double click, or a drag of the selected rows (the drop target posts
// the actions). Main thread.
class AvailableMetricsList : public juce::Component {
public:
    // The names of the two list boxes, by which drop targets tell the kind of a drag.
    static constexpr char const* DRAG_SOURCE_ACTIVITIES = "ActivitiesList";
    static constexpr char const* DRAG_SOURCE_COUNTERS = "Counters";

    // The rows post their actions to `sink`, which must outlive the list.
    explicit AvailableMetricsList(EventSink& sink);
    ~AvailableMetricsList() override;

    // Show the list's entries; a list equal entry by entry to the one shown changes nothing.
    void SetCounters(CounterList const& list);
    void SetActivityChannels(ActivityChannelList const& list);

    void resized() override;
    void paint(juce::Graphics& g) override;

    ComponentFolder<MetricListBox>& GetChannelsFolder() { return channelsFolder; }
    ComponentFolder<MetricListBox>& GetCountersFolder() { return countersFolder; }

    class ActivityChannelsListBoxModel;
    class CountersListBoxModel;

private:
    EventSink& sink;
    ComponentFolder<MetricListBox> channelsFolder;
    std::unique_ptr<ActivityChannelsListBoxModel> channelsModel;
    ComponentFolder<MetricListBox> countersFolder;
    std::unique_ptr<CountersListBoxModel> countersModel;
    StackingViewport viewport;
};

}  // namespace kesh
