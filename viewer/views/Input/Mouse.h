#pragma once

#include "kesh-core/Threading/SpinLock.h"
#include "viewer/views/Input/EventQueue.h"

#include <memory>

namespace kesh {

class InputEvent;
class InputEventMouseMovement;

using InputEventQueue = EventQueue<InputEvent, SpinLock>;

// A pointing device that posts its events into the input queue and keeps the running
// totals of the movement it posted. The thread that makes its events.
class Mouse {
public:
    explicit Mouse(InputEventQueue& target) : queue(target) {}
    virtual ~Mouse() = default;
    Mouse(Mouse const&) = delete;
    Mouse& operator=(Mouse const&) = delete;

    virtual void Update() {}

    // Adds the delta to the total of its axis (other axes add nothing), then queues the event.
    void PostEvent(std::unique_ptr<InputEventMouseMovement> event);

    float GetTotalX() const { return totalX; }
    float GetTotalY() const { return totalY; }
    float GetTotalWheel() const { return totalWheel; }

protected:
    InputEventQueue& queue;

private:
    float totalX = 0.0f;
    float totalY = 0.0f;
    float totalWheel = 0.0f;
};

}  // namespace kesh
