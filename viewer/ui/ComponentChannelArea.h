#pragma once

#include "viewer/state/MetricsState.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

// The label of an activity-channel row beside the timeline: the channel's name in a band
// along the top and a close button that asks for the row's removal. Main thread.
class ComponentChannelArea : public juce::Component, public juce::Button::Listener {
public:
    ComponentChannelArea(MetricID metric, juce::String const& name);
    ~ComponentChannelArea() override;

    void resized() override;
    void paint(juce::Graphics& g) override;
    // Posts RemoveMetric to the nearest enclosing sink; the row stays until the state
    // rebuilds the rows.
    void buttonClicked(juce::Button* button) override;

    juce::Label& GetLabel() { return label; }
    juce::DrawableButton& GetCloseButton() { return closeButton; }

private:
    juce::Label label;
    juce::DrawableButton closeButton{"CloseButton", juce::DrawableButton::ImageFitted};
    MetricID metricID;
};

}  // namespace kesh
