#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

// A viewport whose viewed component fills it, but never gets smaller than a least size: in a
// direction where the viewport is smaller, the component keeps its least size there and the
// viewport scrolls it. Main thread.
class ViewportWithLeastSize : public juce::Viewport {
public:
    ViewportWithLeastSize(int leastWidth, int leastHeight);

    void resized() override;
    void viewedComponentChanged(juce::Component* newComponent) override;

private:
    // Sizes the viewed component for the viewport's size; nothing without one.
    void FitViewedComponent();

    int const leastWidth;
    int const leastHeight;
};

}  // namespace kesh
