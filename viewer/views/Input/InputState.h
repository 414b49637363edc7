#pragma once

#include "kesh-core/Math/Vector.h"
#include "viewer/views/Input/KeyCode.h"

#include <array>
#include <unordered_set>

namespace kesh {

class InputEventGamepad;
class InputEventKeyboardKey;
class InputEventMouseKey;
class InputEventMouseMovement;

class VisitorInputEvent {
public:
    virtual void VisitMouseKeyEvent(InputEventMouseKey& event) = 0;
    virtual void VisitMouseMovementEvent(InputEventMouseMovement& event) = 0;
    virtual void VisitKeyboardKeyEvent(InputEventKeyboardKey& event) = 0;
    virtual void VisitGamepadEvent(InputEventGamepad& event) = 0;
    virtual ~VisitorInputEvent() = default;
};

// What a device's events add up to: the held buttons and keys, the pointer's position and
// the wheel's running total. Visiting an event applies it. Copied by value into every event.
class InputState : public VisitorInputEvent {
public:
    static constexpr size_t kButtonCount = 5;

    // A button's flag becomes the event's pressed flag; a press also keeps the position.
    void VisitMouseKeyEvent(InputEventMouseKey& event) override;
    // Adds the delta to x (axis 0), y (1) or the wheel total (2); other axes change nothing.
    void VisitMouseMovementEvent(InputEventMouseMovement& event) override;
    // A press adds the key once; a release removes it when held.
    void VisitKeyboardKeyEvent(InputEventKeyboardKey& event) override;
    void VisitGamepadEvent(InputEventGamepad&) override {}

    // Indexed by MouseKey; true while held.
    std::array<bool, kButtonCount> buttons{};
    // Pixels from the component's top-left corner (logical position times the display
    // scale), and the wheel's running total.
    Vector3f position;
    // True while the pointer is over the component: from its entry or a move over it, to its
    // leaving. A drag keeps it on while the button is held, also outside the component.
    bool pointerInside = false;
    std::unordered_set<KeyCode, KeyCodeHash> keys;
    // Indexed by MouseKey: the position at the button's latest press.
    std::array<Vector2f, kButtonCount> pressPositions{};
};

}  // namespace kesh
