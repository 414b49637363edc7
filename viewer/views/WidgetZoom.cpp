/*
 * Turns wheel steps and left-button drags, which both arrive through MouseMove, into zoom events;
 * one call can send both.
 */
#include "viewer/views/WidgetZoom.h"

#include "viewer/views/Input/InputState.h"
#include "viewer/views/WidgetEvents.h"
#include "viewer/views/WidgetView.h"

namespace kesh {

void WidgetZoom::MouseMove(Vector3f const& delta, InputState const& state) {
    if (wheelSpeed != 0.0f && delta.z != 0.0f)
        GetView().OnWidgetEvent(WidgetEventZoom({state.position.x, state.position.y}, 1.0f - delta.z * wheelSpeed));
    auto const left = static_cast<size_t>(MouseKey::Left);
    // With a drag speed of 0.01, dy = 10 gives 0.9; a purely sideways movement still reports, with
    // factor 1.
    if (dragSpeed != 0.0f && state.buttons[left])
        GetView().OnWidgetEvent(WidgetEventZoom(state.pressPositions[left], 1.0f - delta.y * dragSpeed));
}

}  // namespace kesh
