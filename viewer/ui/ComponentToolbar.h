#pragma once

#include "viewer/ui/ComponentZoomSelector.h"

#include "kesh-gui/ComponentLineSpacer.h"
#include "kesh-gui/ComponentStack.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace kesh {

class AppState;

// The strip above the GPU view: the four tools, the flows and markers switches, pause and
// play, and the zoom presets. Every control posts its action to the nearest enclosing sink;
// the state that comes back sets the controls (but the flows and markers switches, which
// keep their last click until the next session resets them). Main thread.
class ComponentToolbar : public juce::Component, public juce::Button::Listener {
public:
    ComponentToolbar();
    ~ComponentToolbar() override;

    // Pause state, zoom label, the buttons the hot path has no use for, and the highlighted
    // tool, which repaints only when it changed.
    void StateChanged(AppState const& state);
    // A new session: the flows and markers switches show what its timeline starts with.
    void ResetSwitches();

    void buttonClicked(juce::Button* button) override;
    void resized() override;
    void paint(juce::Graphics& g) override;

    // For tests: the parts as the user sees them.
    juce::DrawableButton& GetToolButton(int widget);
    juce::DrawableButton& GetFlowsButton() { return flowsButton; }
    juce::DrawableButton& GetMarkersButton() { return markersButton; }
    juce::DrawableButton& GetPauseButton() { return pauseButton; }
    ComponentZoomSelector& GetZoomSelector() { return zoomSelector; }
    ComponentStack& GetStack() { return stack; }

private:
    juce::DrawableButton selectButton{{}, juce::DrawableButton::ImageFitted};
    juce::DrawableButton panButton{{}, juce::DrawableButton::ImageFitted};
    juce::DrawableButton zoomButton{{}, juce::DrawableButton::ImageFitted};
    juce::DrawableButton measureButton{{}, juce::DrawableButton::ImageFitted};
    ComponentLineSpacer spacer{ComponentLineSpacer::Orientation::Vertical};
    juce::DrawableButton flowsButton{{}, juce::DrawableButton::ImageFitted};
    juce::DrawableButton markersButton{{}, juce::DrawableButton::ImageFitted};
    ComponentStack stack{ComponentStack::Direction::Horizontal};
    juce::DrawableButton pauseButton{{}, juce::DrawableButton::ImageFitted};
    ComponentZoomSelector zoomSelector;
    int32_t currentWidget = 0;
};

}  // namespace kesh
