#pragma once

#include "viewer/ui/ComponentRemovableCounter.h"
#include "viewer/ui/MetricLists.h"

#include "kesh-gui/ComponentStack.h"

#include "viewer/state/MetricsState.h"

#include "kesh-core/ArrayProxy.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace kesh {

// The label of a counters row beside the timeline: a "Counters" band with a close button,
// and below it one removable row per counter. Counters dragged from the available-metrics
// list onto it join this row. Main thread.
class ComponentCountersArea : public juce::Component, public juce::DragAndDropTarget, public juce::Button::Listener {
public:
    // One row per listed counter of `counterIds`, each once; IDs missing from `counters`
    // have none.
    ComponentCountersArea(CounterList& counters, MetricID metric, ArrayProxy<uint16_t const> counterIds);
    ~ComponentCountersArea() override;

    void resized() override;
    void paint(juce::Graphics& g) override;

    bool isInterestedInDragSource(SourceDetails const& details) override;
    // Asks for each dropped counter in this row, which grows by one counter row.
    void itemDropped(SourceDetails const& details) override;
    // Posts RemoveMetric to the nearest enclosing sink and hides the area, which leaves its
    // parent right after this call.
    void buttonClicked(juce::Button* button) override;

    ComponentStack& GetStack() { return stack; }
    juce::DrawableButton& GetCloseButton() { return closeButton; }

private:
    CounterList& counters;
    juce::Label label;
    juce::DrawableButton closeButton{"CloseButton", juce::DrawableButton::ImageFitted};
    ComponentStack stack{ComponentStack::Direction::Vertical};
    MetricID metricID;
    std::vector<std::unique_ptr<ComponentRemovableCounter>> rows;
};

}  // namespace kesh
