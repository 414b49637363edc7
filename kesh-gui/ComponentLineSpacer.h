#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace kesh {

// A one-pixel separator line through the middle of the component: a vertical line at half
// its width, or a horizontal one at half its height. Main thread.
class ComponentLineSpacer : public juce::Component {
public:
    enum class Orientation : int32_t { Vertical = 0, Horizontal = 1 };

    explicit ComponentLineSpacer(Orientation lineOrientation);

    void paint(juce::Graphics& g) override;

    Orientation orientation;
    // Transparent until the owner sets it.
    juce::Colour lineColor;
};

}  // namespace kesh
