/*
 * Turns the enter, exit and drop of a file drag into a state that paintOverChildren draws from.
 * The subclass is asked about the files once, on entry, and each change of state requests a
 * repaint.
 */
#include "kesh-gui/ComponentFileDropTarget.h"

namespace kesh {

ComponentFileDropTarget::ComponentFileDropTarget(juce::Colour const& acceptColour, juce::Colour const& declineColour,
                                                 int32_t borderThicknessPixels)
    : acceptColor(acceptColour), declineColor(declineColour), borderThickness(borderThicknessPixels) {}

bool ComponentFileDropTarget::isInterestedInFileDrag(juce::StringArray const&) {
    return true;
}

// This runs after the children have painted, so they cannot cover the outline.
void ComponentFileDropTarget::paintOverChildren(juce::Graphics& g) {
    if (dropState != 1 && dropState != 2)
        return;
    g.setColour(dropState == 2 ? acceptColor : declineColor);
    g.drawRect(getLocalBounds(), borderThickness);
}

void ComponentFileDropTarget::fileDragEnter(juce::StringArray const& files, int, int) {
    dropState = WantsFiles(files) ? 2 : 1;
    repaint();
}

void ComponentFileDropTarget::fileDragExit(juce::StringArray const&) {
    dropState = 0;
    repaint();
}

void ComponentFileDropTarget::filesDropped(juce::StringArray const&, int, int) {
    dropState = 0;
    repaint();
}

}  // namespace kesh
