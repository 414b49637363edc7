#pragma once

namespace juce {
class Component;
class DrawableButton;
}  // namespace juce

namespace kesh {

// The theme's "destroy" icon, idle and under the mouse, on a transparent background: the
// close and remove buttons of the active metric rows.
void StyleDestroyButton(juce::DrawableButton& button);

// Hides the component at once and takes it out of its parent once the current callback has
// returned: a row that removes itself from its own button's callback must not be destroyed
// (by a stack that owns it) while JUCE is still inside that call.
void RemoveFromParentLater(juce::Component& component);

}  // namespace kesh
