/*
 * Turns the press, movement and release of one mouse button into pan events for the owning view,
 * with a single flag carrying the held state between calls.
 */
#include "viewer/views/WidgetPan.h"

#include "viewer/views/Input/InputState.h"
#include "viewer/views/WidgetEvents.h"
#include "viewer/views/WidgetView.h"

namespace kesh {

void WidgetPan::MouseDown(MouseKey key, InputState const& state) {
    if (key != button)
        return;
    dragging = true;
    GetView().OnWidgetEvent(WidgetEventPan(WidgetEventPan::Begin, {state.position.x, state.position.y}));
}

void WidgetPan::MouseMove(Vector3f const&, InputState const& state) {
    // The delta goes unused: each event carries the pointer's absolute position.
    if (dragging)
        GetView().OnWidgetEvent(WidgetEventPan(WidgetEventPan::Drag, {state.position.x, state.position.y}));
}

void WidgetPan::MouseUp(MouseKey key, InputState const& state) {
    if (key != button)
        return;
    dragging = false;
    GetView().OnWidgetEvent(WidgetEventPan(WidgetEventPan::End, {state.position.x, state.position.y}));
}

}  // namespace kesh
