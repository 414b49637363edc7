/*
 * Checks how input events build up an InputState through Accept, how key codes compare and hash,
 * and how a Mouse passes events on to an InputEventQueue. The steps of the first test share one
 * state, so each expectation depends on the events accepted before it. The mouse test compares the
 * running totals with what the queue hands back for the same four events.
 */
#include "viewer/views/Input/InputEvent.h"
#include "viewer/views/Input/Mouse.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

TEST(InputStateTest, EventsBuildTheState) {
    InputState state;
    InputEventMouseMovement right(InputEventMouseMovement::X, 12.5f);
    InputEventMouseMovement down(InputEventMouseMovement::Y, 7.0f);
    InputEventMouseMovement wheel(InputEventMouseMovement::Wheel, -0.5f);
    // Axis 5 is none of the three above, so its 100 must not show up in the position.
    InputEventMouseMovement other(5u, 100.0f);
    for (InputEvent* event : std::initializer_list<InputEvent*>{&right, &down, &wheel, &other})
        event->Accept(state);
    EXPECT_EQ(state.position, (Vector3f{12.5f, 7.0f, -0.5f}));

    // A press keeps the position of the press; a release keeps it too.
    InputEventMouseKey press(MouseKey::Right, true);
    press.Accept(state);
    EXPECT_TRUE(state.buttons[1]);
    EXPECT_EQ(state.pressPositions[1], (Vector2f{12.5f, 7.0f}));
    // Accept adds the delta, so x goes from 12.5 to 25; a release that recorded the pointer again
    // would then fail the check for 12.5 below.
    right.Accept(state);
    InputEventMouseKey release(MouseKey::Right, false);
    release.Accept(state);
    EXPECT_FALSE(state.buttons[1]);
    EXPECT_EQ(state.pressPositions[1], (Vector2f{12.5f, 7.0f}));

    // Keys: a second press of a held key and a release of a key not held change nothing.
    InputEventKeyboardKey pressA(KeyCode(String("a")), true);
    pressA.Accept(state);
    pressA.Accept(state);
    EXPECT_EQ(state.keys.size(), 1u);
    InputEventKeyboardKey releaseB(KeyCode(String("b")), false);
    releaseB.Accept(state);
    EXPECT_EQ(state.keys.size(), 1u);
    InputEventKeyboardKey releaseA(KeyCode(String("a")), false);
    releaseA.Accept(state);
    EXPECT_TRUE(state.keys.empty());
}

TEST(KeyCodeTest, EqualityAndHash) {
    EXPECT_EQ(KeyCode(SpecialKey::Tab), KeyCode(SpecialKey::Tab));
    EXPECT_FALSE(KeyCode(SpecialKey::Tab) == KeyCode(SpecialKey::Escape));
    EXPECT_EQ(KeyCode(String("\xC3\xA9")), KeyCode(String("\xC3\xA9")));
    // A special key and a character of the same number are different keys.
    EXPECT_FALSE(KeyCode(static_cast<SpecialKey>(65)) == KeyCode(String("A")));
    EXPECT_EQ(KeyCode(SpecialKey::Tab).Hash(), static_cast<size_t>(SpecialKey::Tab) * 4);
    // The two UTF-8 bytes decode to one code point: (0x03 << 6) | 0x29 = 0xE9.
    EXPECT_EQ(KeyCode(String("\xC3\xA9")).Hash(), 0xE9u);
}

TEST(MouseTest, PostEventKeepsTotalsAndOrder) {
    InputEventQueue queue;
    Mouse mouse(queue);
    mouse.PostEvent(std::make_unique<InputEventMouseMovement>(InputEventMouseMovement::X, 2.0f));
    mouse.PostEvent(std::make_unique<InputEventMouseMovement>(InputEventMouseMovement::X, 3.0f));
    mouse.PostEvent(std::make_unique<InputEventMouseMovement>(InputEventMouseMovement::Wheel, 0.25f));
    // Axis 9 adds to none of the totals, yet the event is still queued and drained last.
    mouse.PostEvent(std::make_unique<InputEventMouseMovement>(9u, 1.0f));
    EXPECT_EQ(mouse.GetTotalX(), 5.0f);
    EXPECT_EQ(mouse.GetTotalY(), 0.0f);
    EXPECT_EQ(mouse.GetTotalWheel(), 0.25f);
    std::vector<float> deltas;
    queue.Drain([&](InputEvent& event) { deltas.push_back(dynamic_cast<InputEventMouseMovement&>(event).delta); });
    EXPECT_EQ(deltas, (std::vector<float>{2.0f, 3.0f, 0.25f, 1.0f}));
}

}  // namespace
}  // namespace kesh
