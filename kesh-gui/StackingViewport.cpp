/*
 * Shows the stack in a viewport with only a vertical scroll bar; the viewport doesn't own the
 * stack.
 */
#include "kesh-gui/StackingViewport.h"

namespace kesh {

StackingViewport::StackingViewport(juce::Colour const& thumbColour) {
    viewport.setViewedComponent(&stack, false);
    stack.setVisible(true);
    viewport.setScrollBarsShown(true, false, false, false);
    viewport.getVerticalScrollBar().setColour(juce::ScrollBar::thumbColourId, thumbColour);
    viewport.getHorizontalScrollBar().setColour(juce::ScrollBar::thumbColourId, thumbColour);
    addAndMakeVisible(viewport);
}

void StackingViewport::resized() {
    viewport.setBounds(getLocalBounds());
    // Only the width follows the component; the height is the stack's own, from its rows.
    stack.setSize(getWidth(), stack.getHeight());
}

}  // namespace kesh
