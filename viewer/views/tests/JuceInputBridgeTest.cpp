#include "viewer/views/Input/JuceInputBridge.h"

#include "viewer/views/Input/InputEvent.h"

#include <gtest/gtest.h>

#include <vector>

namespace kesh {
namespace {

// A component with the bridge on it, and synthetic JUCE mouse events at positions relative
// to it.
class JuceInputBridgeTest : public testing::Test {
protected:
    JuceInputBridgeTest() { component.setBounds(0, 0, 400, 300); }

    juce::MouseEvent At(float x, float y, juce::ModifierKeys mods = {}) {
        juce::Point<float> const position(x, y);
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                                juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &component, &component,
                                juce::Time::getCurrentTime(), position, juce::Time::getCurrentTime(), 1, false);
    }

    // The queued events, oldest first, taken out of the queue.
    std::vector<std::unique_ptr<InputEvent>> Take() {
        std::vector<std::unique_ptr<InputEvent>> taken;
        while (std::unique_ptr<InputEvent> event = queue.Pop())
            taken.push_back(std::move(event));
        return taken;
    }

    static juce::ModifierKeys const kLeft;

    juce::Component component;
    InputEventQueue queue;
    JuceInputBridge bridge{component, queue};
};

juce::ModifierKeys const JuceInputBridgeTest::kLeft{juce::ModifierKeys::leftButtonModifier};

InputEventMouseMovement const* AsMovement(std::unique_ptr<InputEvent> const& event) {
    return dynamic_cast<InputEventMouseMovement const*>(event.get());
}
InputEventMouseKey const* AsKey(std::unique_ptr<InputEvent> const& event) {
    return dynamic_cast<InputEventMouseKey const*>(event.get());
}

TEST_F(JuceInputBridgeTest, PressDragReleaseGiveMovesAndButtonStates) {
    // 1. A move: x first, then y.
    bridge.mouseMove(At(10, 20));
    auto events = Take();
    ASSERT_EQ(events.size(), 2u);
    ASSERT_NE(AsMovement(events[0]), nullptr);
    EXPECT_EQ(AsMovement(events[0])->axis, InputEventMouseMovement::X);
    EXPECT_EQ(AsMovement(events[0])->delta, 10.0f);
    EXPECT_EQ(AsMovement(events[0])->state.position, (Vector3f{10, 0, 0}));
    EXPECT_EQ(AsMovement(events[1])->axis, InputEventMouseMovement::Y);
    EXPECT_EQ(AsMovement(events[1])->state.position, (Vector3f{10, 20, 0}));

    // 2. A press where the pointer is: the key event alone, showing the button held at its
    // press position.
    bridge.mouseDown(At(10, 20, kLeft));
    events = Take();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_NE(AsKey(events[0]), nullptr);
    EXPECT_EQ(AsKey(events[0])->key, MouseKey::Left);
    EXPECT_TRUE(AsKey(events[0])->pressed);
    EXPECT_TRUE(events[0]->state.buttons[0]);
    EXPECT_EQ(events[0]->state.pressPositions[0], (Vector2f{10, 20}));

    // 3. A drag moves with the button still held.
    bridge.mouseDrag(At(15, 20, kLeft));
    events = Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(AsMovement(events[0])->delta, 5.0f);
    EXPECT_TRUE(events[0]->state.buttons[0]);

    // 4. The release moves nowhere and lets the button up.
    bridge.mouseUp(At(15, 20, kLeft));
    events = Take();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_NE(AsKey(events[0]), nullptr);
    EXPECT_FALSE(AsKey(events[0])->pressed);
    EXPECT_FALSE(events[0]->state.buttons[0]);
    EXPECT_EQ(bridge.GetTotalX(), 15.0f);
    EXPECT_EQ(bridge.GetTotalY(), 20.0f);
}

TEST_F(JuceInputBridgeTest, WheelAndNullMovesAndUnknownButtons) {
    bridge.mouseMove(At(3, 4));
    Take();

    // A vertical wheel step: one axis-2 event, unscaled; the wheel total grows.
    juce::MouseWheelDetails wheel{};
    wheel.deltaY = 0.25f;
    bridge.mouseWheelMove(At(3, 4), wheel);
    auto events = Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(AsMovement(events[0])->axis, InputEventMouseMovement::Wheel);
    EXPECT_EQ(AsMovement(events[0])->delta, 0.25f);
    EXPECT_EQ(events[0]->state.position.z, 0.25f);
    EXPECT_EQ(bridge.GetTotalWheel(), 0.25f);

    // A horizontal gesture, a move to the same point and a press of none of the three
    // buttons post nothing.
    juce::MouseWheelDetails sideways{};
    sideways.deltaX = 1.0f;
    bridge.mouseWheelMove(At(3, 4), sideways);
    bridge.mouseMove(At(3, 4));
    bridge.mouseDown(At(3, 4, juce::ModifierKeys(juce::ModifierKeys::shiftModifier)));
    bridge.mouseUp(At(3, 4));
    EXPECT_TRUE(Take().empty());
    EXPECT_FALSE(bridge.GetState().buttons[0] || bridge.GetState().buttons[1] || bridge.GetState().buttons[2]);

    // The right and middle buttons are recognised.
    bridge.mouseDown(At(3, 4, juce::ModifierKeys(juce::ModifierKeys::rightButtonModifier)));
    bridge.mouseDown(At(3, 4, juce::ModifierKeys(juce::ModifierKeys::middleButtonModifier)));
    events = Take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(AsKey(events[0])->key, MouseKey::Right);
    EXPECT_EQ(AsKey(events[1])->key, MouseKey::Middle);
}

// The pointer's leaving the component reaches the view as an event of its own, though it
// moves nothing: a readout or tooltip drawn where the pointer last was would stay otherwise.
// Coming back, even to the same point, is told as well.
TEST_F(JuceInputBridgeTest, LeavingAndEnteringAreToldWithoutAMove) {
    EXPECT_FALSE(bridge.GetState().pointerInside);
    bridge.mouseEnter(At(10, 20));
    auto events = Take();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back()->state.pointerInside);
    EXPECT_EQ(events.back()->state.position, (Vector3f{10, 20, 0}));

    bridge.mouseExit(At(10, 20));
    events = Take();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_NE(AsMovement(events[0]), nullptr);
    EXPECT_EQ(AsMovement(events[0])->delta, 0.0f);
    EXPECT_FALSE(events[0]->state.pointerInside);
    EXPECT_EQ(events[0]->state.position, (Vector3f{10, 20, 0}));
    EXPECT_EQ(bridge.GetTotalX(), 10.0f);

    bridge.mouseEnter(At(10, 20));
    events = Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0]->state.pointerInside);

    // A move is over the component, whether or not its entry was heard.
    bridge.mouseExit(At(10, 20));
    Take();
    bridge.mouseMove(At(11, 20));
    events = Take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0]->state.pointerInside);
}

TEST_F(JuceInputBridgeTest, PositionsScaleWithTheDisplay) {
    juce::Desktop::getInstance().setGlobalScaleFactor(2.0f);
    bridge.mouseMove(At(10, 20));
    juce::Desktop::getInstance().setGlobalScaleFactor(1.0f);
    EXPECT_EQ(bridge.GetState().position, (Vector3f{20, 40, 0}));
    auto const events = Take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(AsMovement(events[0])->delta, 20.0f);
    EXPECT_EQ(AsMovement(events[1])->delta, 40.0f);
}

}  // namespace
}  // namespace kesh
