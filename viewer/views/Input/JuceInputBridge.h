#pragma once

#include "viewer/views/Input/InputState.h"
#include "viewer/views/Input/Mouse.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

// Turns the mouse callbacks of the component that shows a GPU view (and of its children)
// into input events: positions in pixels (logical points times the display's scale), each
// axis as its own movement event, buttons as key events, the vertical wheel as axis 2. Every
// event carries the state it leaves. The pointer's entering and leaving the component are
// told as a movement of 0 on x when they move nothing. Keys are left to JUCE. The main thread.
class JuceInputBridge : public Mouse, public juce::MouseListener, public juce::KeyListener {
public:
    // Listens to `component` until destroyed; the component must outlive the bridge.
    JuceInputBridge(juce::Component& component, InputEventQueue& queue);
    ~JuceInputBridge() override;

    void mouseMove(juce::MouseEvent const& event) override;
    void mouseEnter(juce::MouseEvent const& event) override;
    // Keeps the position where the pointer was last over the component.
    void mouseExit(juce::MouseEvent const& event) override;
    void mouseDrag(juce::MouseEvent const& event) override;
    // A press or release of a button other than left, right or middle is ignored, but for
    // the move to where it happened.
    void mouseDown(juce::MouseEvent const& event) override;
    void mouseUp(juce::MouseEvent const& event) override;
    // Only the vertical delta counts, unscaled; a horizontal gesture posts nothing.
    void mouseWheelMove(juce::MouseEvent const& event, juce::MouseWheelDetails const& wheel) override;

    bool keyPressed(juce::KeyPress const&, juce::Component*) override { return false; }
    bool keyStateChanged(bool, juce::Component*) override { return false; }

    InputState const& GetState() const { return state; }

private:
    // Whether it posted a movement.
    bool UpdatePosition(juce::MouseEvent const& event);
    // Posts the state as it is, for a change that moves nothing.
    void PostStill();
    void PostButton(juce::MouseEvent const& event, bool pressed);

    juce::Component& component;
    InputState state;
};

}  // namespace kesh
