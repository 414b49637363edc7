#pragma once

#include "kesh-gui/UITheme.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace kesh {

// The theme's colours as JUCE colours, and the styles the dialogs share. Message thread.
inline juce::Colour LayerColour(size_t index) {
    return juce::Colour(UITheme::Instance().layerColors[index]);
}
inline juce::Colour ThemeColour(uint32_t UITheme::*colour) {
    return juce::Colour(UITheme::Instance().*colour);
}

// The grey of explanatory texts below controls (hue 0, saturation 0, brightness 0.4).
inline juce::Colour NoteGrey() {
    return juce::Colour::fromHSV(0.0f, 0.0f, 0.4f, 1.0f);
}

// A dialog's flat button: the sixth layer, square corners, no outline (the look and feel
// outlines buttons in the combo box's outline colour).
inline void StyleFlatButton(juce::TextButton& button) {
    button.setColour(juce::TextButton::buttonColourId, LayerColour(6));
    button.setColour(juce::ComboBox::outlineColourId, juce::Colours::transparentBlack);
    button.setConnectedEdges(juce::Button::ConnectedOnLeft | juce::Button::ConnectedOnRight |
                             juce::Button::ConnectedOnTop | juce::Button::ConnectedOnBottom);
}

// A text field on the second layer without an outline.
inline void StyleFlatTextEditor(juce::TextEditor& editor) {
    editor.setColour(juce::TextEditor::backgroundColourId, LayerColour(2));
    editor.setColour(juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    editor.setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
}

// The size of the frame around a window's X window, once the window manager told it; none
// before, or without a window manager.
inline juce::BorderSize<int> FrameOf(juce::Component const& window) {
    juce::ComponentPeer const* peer = window.getPeer();
    if (peer == nullptr)
        return {};
    juce::ComponentPeer::OptionalBorderSize const frame = peer->getFrameSizeIfPresent();
    return frame ? *frame : juce::BorderSize<int>();
}

// The bounds of a window moved, and where larger shrunk, into the user area of the display
// they are most on (or nearest to), less the window's frame: a dialog opens where it can be
// seen, also over a main window that a smaller screen left partly outside.
inline juce::Rectangle<int> InsideVisibleArea(juce::Rectangle<int> bounds,
                                              juce::BorderSize<int> frame = juce::BorderSize<int>()) {
    juce::Displays::Display const* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect(bounds);
    if (display == nullptr)
        return bounds;
    juce::Rectangle<int> const area = frame.subtractedFrom(display->userArea);
    return bounds.constrainedWithin(area);
}

}  // namespace kesh
