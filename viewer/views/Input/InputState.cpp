/*
 * Folds each visited event into a running snapshot of buttons, pointer, wheel and keys. Movement
 * arrives as deltas, so the position holds only if each event is applied once, and before the
 * press that records it.
 */
#include "viewer/views/Input/InputState.h"

#include "viewer/views/Input/InputEvent.h"

namespace kesh {

void InputState::VisitMouseKeyEvent(InputEventMouseKey& event) {
    auto const index = static_cast<size_t>(event.key);
    // Both arrays have five slots, so a larger key value must stop here.
    if (index >= kButtonCount)
        return;
    buttons[index] = event.pressed;
    if (event.pressed)
        pressPositions[index] = {position.x, position.y};
}

void InputState::VisitMouseMovementEvent(InputEventMouseMovement& event) {
    switch (event.axis) {
    case InputEventMouseMovement::X: position.x += event.delta; break;
    case InputEventMouseMovement::Y: position.y += event.delta; break;
    case InputEventMouseMovement::Wheel: position.z += event.delta; break;
    default: break;
    }
}

void InputState::VisitKeyboardKeyEvent(InputEventKeyboardKey& event) {
    if (event.pressed)
        keys.insert(event.key);
    else
        keys.erase(event.key);
}

}  // namespace kesh
