/*
 * Checks that input given to a view reaches its widgets, using a widget that turns the calls it
 * hears into strings. The tests compare the whole log with an expected list, so a missing, extra
 * or reordered call fails them. One test calls the view directly with a hand-made input state; the
 * other pushes events into a queue and lets a dispatcher turn them into calls on the view.
 */
#include "viewer/views/WidgetView.h"

#include "viewer/views/Input/InputEvent.h"
#include "viewer/views/Input/InputEventDispatcher.h"
#include "viewer/views/Input/Mouse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh {
namespace {

// Writes "<name>:<call>" for every call it hears into a log shared with its siblings.
class LoggingWidget : public Widget {
public:
    LoggingWidget(WidgetView& owner, std::string widgetName, std::vector<std::string>& sharedLog)
        : Widget(owner), name(std::move(widgetName)), log(sharedLog) {}

    // The "+held" suffix depends on the state's button 0, not on the key pressed, so the log also
    // shows which state reached the widget.
    void MouseDown(MouseKey key, InputState const& state) override {
        log.push_back(name + ":down" + std::to_string(static_cast<int>(key)) + (state.buttons[0] ? "+held" : ""));
    }
    // The casts drop fractions, so deltas must be whole numbers for the log to tell them apart:
    // 3.0f is logged as 3, but 3.7f would be too.
    void MouseMove(Vector3f const& delta, InputState const&) override {
        log.push_back(name + ":move" + std::to_string(static_cast<int>(delta.x)) + "," +
                      std::to_string(static_cast<int>(delta.y)) + "," + std::to_string(static_cast<int>(delta.z)));
    }
    void MouseUp(MouseKey key, InputState const&) override {
        log.push_back(name + ":up" + std::to_string(static_cast<int>(key)));
    }
    void KeyDown(KeyCode key, InputState const&) override { log.push_back(name + (key.IsSpecial() ? ":keydown" : ":chardown")); }
    void KeyUp(KeyCode, InputState const&) override { log.push_back(name + ":keyup"); }

private:
    std::string name;
    // Held by reference, so the vector must still exist whenever the widget is sent input.
    std::vector<std::string>& log;
};

TEST(WidgetViewTest, EveryWidgetHearsEveryCallInInsertionOrder) {
    WidgetView view;
    InputState held;
    held.buttons[0] = true;
    // 1. Without widgets nothing happens and nothing breaks.
    view.MouseDown(MouseKey::Left, held);
    view.MouseMove({1, 2, 0}, held);
    view.MouseUp(MouseKey::Left, held);
    view.KeyDown(KeyCode(SpecialKey::Escape), held);

    // 2. Two widgets both hear a press, first the first added.
    std::vector<std::string> log;
    view.AddWidget(std::make_unique<LoggingWidget>(view, "a", log));
    view.AddWidget(std::make_unique<LoggingWidget>(view, "b", log));
    view.MouseDown(MouseKey::Left, held);
    view.KeyDown(KeyCode(String("x")), held);
    view.KeyUp(KeyCode(String("x")), held);
    EXPECT_EQ(log, (std::vector<std::string>{"a:down0+held", "b:down0+held", "a:chardown", "b:chardown", "a:keyup",
                                             "b:keyup"}));

    // 3. Replacing the widgets leaves none listening.
    view.RemoveAllWidgets();
    // The six entries from step 2 are still in the log and would fail the emptiness check below.
    log.clear();
    view.MouseUp(MouseKey::Right, held);
    EXPECT_TRUE(log.empty());
}

TEST(WidgetViewTest, DispatcherDrainsTheQueueIntoTheView) {
    WidgetView view;
    std::vector<std::string> log;
    view.AddWidget(std::make_unique<LoggingWidget>(view, "w", log));
    InputEventQueue queue;
    queue.Push(std::make_unique<InputEventMouseMovement>(InputEventMouseMovement::X, 3.0f));
    queue.Push(std::make_unique<InputEventMouseMovement>(InputEventMouseMovement::Y, 4.0f));
    queue.Push(std::make_unique<InputEventMouseMovement>(InputEventMouseMovement::Wheel, 5.0f));
    // Axis 7 is none of X, Y or Wheel: the event still produces a move, but its 6.0f lands in no
    // component, giving "w:move0,0,0".
    queue.Push(std::make_unique<InputEventMouseMovement>(7u, 6.0f));
    queue.Push(std::make_unique<InputEventMouseKey>(MouseKey::Middle, true));
    queue.Push(std::make_unique<InputEventMouseKey>(MouseKey::Middle, false));
    queue.Push(std::make_unique<InputEventKeyboardKey>(KeyCode(SpecialKey::Tab), true));
    queue.Push(std::make_unique<InputEventKeyboardKey>(KeyCode(SpecialKey::Tab), false));
    // Expected to leave the queue without adding a log entry.
    queue.Push(std::make_unique<InputEventGamepad>());

    InputEventDispatcher dispatcher(view);
    dispatcher.DrainQueue(queue);
    EXPECT_TRUE(queue.IsEmpty());
    // Moves are not merged: four events give four entries. The middle press has no "+held" because
    // button 0 is not set in the state passed along with it.
    EXPECT_EQ(log, (std::vector<std::string>{"w:move3,0,0", "w:move0,4,0", "w:move0,0,5", "w:move0,0,0", "w:down2",
                                             "w:up2", "w:keydown", "w:keyup"}));
}

}  // namespace
}  // namespace kesh
