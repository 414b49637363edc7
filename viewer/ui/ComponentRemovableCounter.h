#pragma once

#include "viewer/ui/MetricLists.h"

#include "viewer/state/MetricsState.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace kesh {

// One counter of a counters row beside the timeline: its name in its colour and a button
// that takes the counter out of the row. Starts 23 points high; the stack gives it its
// width. Main thread.
class ComponentRemovableCounter : public juce::Component, public juce::Button::Listener {
public:
    ComponentRemovableCounter(MetricID metric, CounterList::Entry const& entry);
    ~ComponentRemovableCounter() override;

    void resized() override;
    void paint(juce::Graphics& g) override;
    // Posts RemoveCounter to the nearest enclosing sink and hides the row, which leaves its
    // parent right after this call.
    void buttonClicked(juce::Button* button) override;

    uint16_t GetCounterID() const { return counterID; }
    juce::Label& GetLabel() { return label; }
    juce::DrawableButton& GetRemoveButton() { return removeButton; }

    static constexpr int kHeight = 23;

private:
    MetricID metricID;
    uint16_t counterID;
    juce::Label label;
    juce::DrawableButton removeButton{"RemoveCounter", juce::DrawableButton::ImageFitted};
};

}  // namespace kesh
