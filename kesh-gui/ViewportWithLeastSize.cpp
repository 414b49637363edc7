#include "kesh-gui/ViewportWithLeastSize.h"

#include <algorithm>

namespace kesh {

ViewportWithLeastSize::ViewportWithLeastSize(int width, int height) : leastWidth(width), leastHeight(height) {}

void ViewportWithLeastSize::resized() {
    FitViewedComponent();
    juce::Viewport::resized();
}

void ViewportWithLeastSize::viewedComponentChanged(juce::Component*) {
    FitViewedComponent();
}

void ViewportWithLeastSize::FitViewedComponent() {
    juce::Component* viewed = getViewedComponent();
    if (viewed == nullptr)
        return;
    // A scroll bar in one direction takes its thickness from the room in the other, which may
    // then want a scroll bar of its own: two rounds settle both.
    int const bar = getScrollBarThickness();
    int width = getWidth();
    int height = getHeight();
    for (int round = 0; round < 2; ++round) {
        width = getWidth() - (height < leastHeight ? bar : 0);
        height = getHeight() - (width < leastWidth ? bar : 0);
    }
    viewed->setSize(std::max(width, leastWidth), std::max(height, leastHeight));
}

}  // namespace kesh
