#pragma once

#include "viewer/views/Input/EventQueue.h"
#include "viewer/views/Input/InputEvent.h"
#include "viewer/views/Input/InputState.h"

namespace kesh {

class WidgetView;

// Hands input events to a view as its mouse and key calls. The render thread.
class InputEventDispatcher : public VisitorInputEvent {
public:
    explicit InputEventDispatcher(WidgetView& target) : view(target) {}

    // A press becomes MouseDown, a release MouseUp, with the event's key and state.
    void VisitMouseKeyEvent(InputEventMouseKey& event) override;
    // MouseMove with the delta on its axis: (d, 0, 0), (0, d, 0), (0, 0, d), or all zero for
    // another axis.
    void VisitMouseMovementEvent(InputEventMouseMovement& event) override;
    void VisitKeyboardKeyEvent(InputEventKeyboardKey& event) override;
    void VisitGamepadEvent(InputEventGamepad&) override {}

    // Delivers every queued event to the view, oldest first; the queue's lock is held only
    // to take each event out.
    template <typename Lock>
    void DrainQueue(EventQueue<InputEvent, Lock>& queue) {
        queue.Drain([this](InputEvent& event) { event.Accept(*this); });
    }

private:
    WidgetView& view;
};

}  // namespace kesh
