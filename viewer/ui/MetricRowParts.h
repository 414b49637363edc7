#pragma once

namespace juce {
class Component;
class DrawableButton;
class Graphics;
}  // namespace juce

namespace kesh {

// The theme's "destroy" icon, idle and under the mouse, on a transparent background: the
// close and remove buttons of the active metric rows.
void StyleDestroyButton(juce::DrawableButton& button);

// The background of a channel or counters area `width` x `height`: a band along the top for
// the title and the close button, and a line left of the button's column.
void PaintMetricAreaBackground(juce::Graphics& g, int width, int height);

// Hides the component at once and takes it out of its parent once the current callback has
// returned: a row that removes itself from its own button's callback must not be destroyed
// (by a stack that owns it) while JUCE is still inside that call.
void RemoveFromParentLater(juce::Component& component);

}  // namespace kesh
