#pragma once

#include "kesh-gui/ComponentStack.h"
#include "kesh-gui/ViewportWithAutoSize.h"

namespace kesh {

// A vertically scrolling list of stacked rows: owners put their rows into `stack`, which the
// viewport keeps as wide as the space beside its vertical scroll bar. Main thread.
class StackingViewport : public juce::Component {
public:
    explicit StackingViewport(juce::Colour const& thumbColour);

    void resized() override;

    // Declared first, so it outlives the viewport that shows it.
    ComponentStack stack{ComponentStack::Direction::Vertical};
    ViewportWithAutoSize viewport{ViewportWithAutoSize::Mode::FitWidth};
};

}  // namespace kesh
