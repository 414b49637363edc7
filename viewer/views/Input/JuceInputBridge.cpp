/*
 * Turns JUCE mouse callbacks into queued events, with one InputState as the reference for what has
 * been told so far. A change is applied to that state first, then the state is copied into the
 * event, then the event is queued. Pointer positions go out as differences from the state.
 * Movements pass through PostEvent, which keeps the totals, while buttons go straight to the
 * queue.
 */
#include "viewer/views/Input/JuceInputBridge.h"

#include "viewer/views/Input/InputEvent.h"

#include <optional>

namespace kesh {

namespace {

// With several buttons down the first match wins: left, then right, then middle.
std::optional<MouseKey> FindButton(juce::ModifierKeys const& modifiers) {
    if (modifiers.isLeftButtonDown())
        return MouseKey::Left;
    if (modifiers.isRightButtonDown())
        return MouseKey::Right;
    if (modifiers.isMiddleButtonDown())
        return MouseKey::Middle;
    return std::nullopt;
}

}  // namespace

JuceInputBridge::JuceInputBridge(juce::Component& listenedTo, InputEventQueue& target)
    : Mouse(target), component(listenedTo) {
    component.addMouseListener(this, true);
}

JuceInputBridge::~JuceInputBridge() { component.removeMouseListener(this); }

void JuceInputBridge::mouseMove(juce::MouseEvent const& event) {
    // A move that arrives while the pointer counts as outside is handled as the entry, so the flag
    // is set before the position is posted.
    if (!state.pointerInside) {
        mouseEnter(event);
        return;
    }
    UpdatePosition(event);
}

void JuceInputBridge::mouseEnter(juce::MouseEvent const& event) {
    state.pointerInside = true;
    if (!UpdatePosition(event))
        PostStill();
}

void JuceInputBridge::mouseExit(juce::MouseEvent const&) {
    if (!state.pointerInside)
        return;
    state.pointerInside = false;
    PostStill();
}

void JuceInputBridge::mouseDrag(juce::MouseEvent const& event) { UpdatePosition(event); }

void JuceInputBridge::mouseDown(juce::MouseEvent const& event) { PostButton(event, true); }

void JuceInputBridge::mouseUp(juce::MouseEvent const& event) { PostButton(event, false); }

void JuceInputBridge::mouseWheelMove(juce::MouseEvent const&, juce::MouseWheelDetails const& wheel) {
    if (wheel.deltaY == 0.0f)
        return;
    auto event = std::make_unique<InputEventMouseMovement>(InputEventMouseMovement::Wheel, wheel.deltaY);
    event->Accept(state);
    event->state = state;
    event->source = this;
    PostEvent(std::move(event));
}

bool JuceInputBridge::UpdatePosition(juce::MouseEvent const& event) {
    juce::Displays::Display const* display =
        juce::Desktop::getInstance().getDisplays().getDisplayForRect(component.getScreenBounds(), false);
    // Without a display for the component's bounds, logical points count as pixels.
    auto const scale = display != nullptr ? static_cast<float>(display->scale) : 1.0f;
    // The event's position may be relative to a child; the state is the hosting component's.
    juce::Point<float> const position = event.getEventRelativeTo(&component).position;
    // At scale 2, a pointer at x 10 with 15 stored gives a delta of 5, and Accept brings the
    // stored x to 20.
    float const deltas[] = {position.x * scale - state.position.x, position.y * scale - state.position.y};
    bool posted = false;
    // The axis doubles as the index into deltas. When both change, the x event carries a state
    // that still has the old y.
    for (uint32_t axis : {InputEventMouseMovement::X, InputEventMouseMovement::Y}) {
        if (deltas[axis] == 0.0f)
            continue;
        posted = true;
        auto moved = std::make_unique<InputEventMouseMovement>(axis, deltas[axis]);
        moved->Accept(state);
        moved->state = state;
        moved->source = this;
        PostEvent(std::move(moved));
    }
    return posted;
}

void JuceInputBridge::PostStill() {
    auto still = std::make_unique<InputEventMouseMovement>(InputEventMouseMovement::X, 0.0f);
    still->state = state;
    still->source = this;
    PostEvent(std::move(still));
}

void JuceInputBridge::PostButton(juce::MouseEvent const& event, bool pressed) {
    // A press is over the component; a release after a drag may be anywhere.
    if (pressed)
        state.pointerInside = true;
    // Moving first makes the position kept by a press the place where it happened, and queues the
    // movement ahead of the key event.
    UpdatePosition(event);
    std::optional<MouseKey> const button = FindButton(event.mods);
    if (!button)
        return;
    auto keyEvent = std::make_unique<InputEventMouseKey>(*button, pressed);
    keyEvent->Accept(state);
    keyEvent->state = state;
    keyEvent->source = this;
    queue.Push(std::move(keyEvent));
}

}  // namespace kesh
