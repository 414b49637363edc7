/*
 * Fills a rectangle one pixel thick at the middle, rounded down: in a component 9 pixels wide the
 * vertical line is at x 4.
 */
#include "kesh-gui/ComponentLineSpacer.h"

namespace kesh {

ComponentLineSpacer::ComponentLineSpacer(Orientation lineOrientation) : orientation(lineOrientation) {}

void ComponentLineSpacer::paint(juce::Graphics& g) {
    g.setColour(lineColor);
    if (orientation == Orientation::Vertical) {
        if (getHeight() >= 1)
            g.fillRect(getWidth() / 2, 0, 1, getHeight());
    } else if (getWidth() >= 1) {
        g.fillRect(0, getHeight() / 2, getWidth(), 1);
    }
}

}  // namespace kesh
