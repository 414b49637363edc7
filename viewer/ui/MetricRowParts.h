#pragma once

#include <cstdint>
#include <vector>

namespace juce {
class Component;
class DrawableButton;
class Graphics;
class var;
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

// The identifiers a drag of metric rows carries: its description's decimal numbers between
// the commas, in order, each read as C's atoi does and cut to 16 bits.
std::vector<uint16_t> ParseDraggedIDs(juce::var const& description);

}  // namespace kesh
