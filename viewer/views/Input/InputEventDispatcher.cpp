/*
 * Translates input events into calls on one view, chosen by the event's type and its pressed flag
 * or axis, and passes along the state recorded with the event, not the device's current one.
 */
#include "viewer/views/Input/InputEventDispatcher.h"

#include "viewer/views/WidgetView.h"

namespace kesh {

void InputEventDispatcher::VisitMouseKeyEvent(InputEventMouseKey& event) {
    if (event.pressed)
        view.MouseDown(event.key, event.state);
    else
        view.MouseUp(event.key, event.state);
}

void InputEventDispatcher::VisitMouseMovementEvent(InputEventMouseMovement& event) {
    Vector3f delta;
    switch (event.axis) {
    case InputEventMouseMovement::X: delta.x = event.delta; break;
    case InputEventMouseMovement::Y: delta.y = event.delta; break;
    case InputEventMouseMovement::Wheel: delta.z = event.delta; break;
    // An unknown axis still reaches MouseMove, so the view gets the event's state.
    default: break;
    }
    view.MouseMove(delta, event.state);
}

void InputEventDispatcher::VisitKeyboardKeyEvent(InputEventKeyboardKey& event) {
    if (event.pressed)
        view.KeyDown(event.key, event.state);
    else
        view.KeyUp(event.key, event.state);
}

}  // namespace kesh
