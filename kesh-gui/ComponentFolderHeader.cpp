/*
 * Builds the arrow shapes when the size changes, picks one by the collapsed state when painting,
 * and flips that state on a plain click.
 */
#include "kesh-gui/ComponentFolderHeader.h"

namespace kesh {

ComponentFolderHeader::ComponentFolderHeader() {
    // Clicks on the title pass through to the header; otherwise the label would take them and
    // nothing would toggle.
    label.setInterceptsMouseClicks(false, false);
    addAndMakeVisible(label);
    setRepaintsOnMouseActivity(true);
}

ComponentFolderHeader::~ComponentFolderHeader() = default;

void ComponentFolderHeader::mouseUp(juce::MouseEvent const& event) {
    if (event.mouseWasDraggedSinceMouseDown() || event.mods.isPopupMenu() || event.mods.isCtrlDown())
        return;
    // Flipped before the callback, so the owner reads the new state in it.
    collapsed = !collapsed;
    if (onToggle)
        onToggle();
}

void ComponentFolderHeader::paint(juce::Graphics& g) {
    g.fillAll(backgroundColor);
    g.setColour(isMouseOverOrDragging(true) ? hoverColor : idleColor);
    // The arrows are built in a square at the left edge: for a 200x20 row this moves them 180 to
    // the right.
    auto const shift = juce::AffineTransform::translation(static_cast<float>(getWidth() - getHeight()), 0.0f);
    juce::PathStrokeType const stroke(4.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);
    g.strokePath(collapsed ? downArrow : upArrow, stroke, shift);
}

void ComponentFolderHeader::resized() {
    label.setBounds(0, 0, getWidth() - getHeight(), getHeight());
    auto const h = static_cast<float>(getHeight());
    upArrow.clear();
    upArrow.startNewSubPath(0.3f * h, 0.6f * h);
    upArrow.lineTo(0.5f * h, 0.4f * h);
    upArrow.lineTo(0.7f * h, 0.6f * h);
    downArrow.clear();
    downArrow.startNewSubPath(0.3f * h, 0.4f * h);
    downArrow.lineTo(0.5f * h, 0.6f * h);
    downArrow.lineTo(0.7f * h, 0.4f * h);
}

}  // namespace kesh
