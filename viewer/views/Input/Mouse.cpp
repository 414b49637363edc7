/*
 * Adds a movement's delta to the total of its axis, then queues the event, which must be read
 * before it is given away.
 */
#include "viewer/views/Input/Mouse.h"

#include "viewer/views/Input/InputEvent.h"

namespace kesh {

void Mouse::PostEvent(std::unique_ptr<InputEventMouseMovement> event) {
    switch (event->axis) {
    case InputEventMouseMovement::X: totalX += event->delta; break;
    case InputEventMouseMovement::Y: totalY += event->delta; break;
    case InputEventMouseMovement::Wheel: totalWheel += event->delta; break;
    default: break;
    }
    queue.Push(std::move(event));
}

}  // namespace kesh
