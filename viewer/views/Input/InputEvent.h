#pragma once

#include "viewer/views/Event.h"
#include "viewer/views/Input/InputState.h"
#include "viewer/views/Input/KeyCode.h"

#include <cstdint>

namespace kesh {

class Mouse;

// One change of an input device, with the device's state just after the change. Made on the
// main thread, queued, and handed to a visitor (the dispatcher) on the render thread.
class InputEvent : public Event {
public:
    virtual void Accept(VisitorInputEvent& visitor) = 0;

    // The producing device's state after this event was applied to it.
    InputState state;
    // The device that made the event; not owned, may be gone when the event is read.
    Mouse* source = nullptr;
};

class InputEventMouseKey : public InputEvent {
public:
    InputEventMouseKey(MouseKey mouseKey, bool isPressed) : key(mouseKey), pressed(isPressed) {}
    void Accept(VisitorInputEvent& visitor) override { visitor.VisitMouseKeyEvent(*this); }

    MouseKey key;
    bool pressed;
};

class InputEventMouseMovement : public InputEvent {
public:
    enum Axis : uint32_t { X = 0, Y = 1, Wheel = 2 };

    InputEventMouseMovement(uint32_t movedAxis, float movedBy) : axis(movedAxis), delta(movedBy) {}
    void Accept(VisitorInputEvent& visitor) override { visitor.VisitMouseMovementEvent(*this); }

    uint32_t axis;
    // Pixels for x and y, wheel units for the wheel.
    float delta;
};

class InputEventKeyboardKey : public InputEvent {
public:
    InputEventKeyboardKey(KeyCode keyCode, bool isPressed) : key(std::move(keyCode)), pressed(isPressed) {}
    void Accept(VisitorInputEvent& visitor) override { visitor.VisitKeyboardKeyEvent(*this); }

    KeyCode key;
    bool pressed;
};

// Nothing produces game-pad events; the type keeps its place among the visits.
class InputEventGamepad : public InputEvent {
public:
    void Accept(VisitorInputEvent& visitor) override { visitor.VisitGamepadEvent(*this); }
};

}  // namespace kesh
