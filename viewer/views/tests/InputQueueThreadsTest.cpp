#include "viewer/views/Input/InputEvent.h"
#include "viewer/views/Input/Mouse.h"

#include <gtest/gtest.h>

#include <thread>

namespace kesh {
namespace {

// One thread posts while another drains: every event arrives once, in posting order, and
// the consumer reads each event's own state copy, never the producer's.
TEST(InputQueueThreadsTest, DrainWhilePostingKeepsOrder) {
    constexpr int kEvents = 20000;
    InputEventQueue queue;
    std::thread producer([&] {
        Mouse mouse(queue);
        InputState state;
        for (int i = 0; i < kEvents; ++i) {
            auto event = std::make_unique<InputEventMouseMovement>(InputEventMouseMovement::X, 1.0f);
            event->Accept(state);
            event->state = state;
            mouse.PostEvent(std::move(event));
        }
    });
    int received = 0;
    bool inOrder = true;
    while (received < kEvents) {
        queue.Drain([&](InputEvent& event) {
            ++received;
            inOrder = inOrder && event.state.position.x == static_cast<float>(received);
        });
        std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(queue.IsEmpty());
}

}  // namespace
}  // namespace kesh
