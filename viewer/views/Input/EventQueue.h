#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kesh {

// A first-in first-out queue of owned events between threads, guarded by one lock that is
// held for one push or one pop, never while an event is handled. The application keeps one
// for the input of the GPU views: the main thread pushes, the render thread drains. Any
// thread.
template <typename T, typename Lock>
class EventQueue {
public:
    void Push(std::unique_ptr<T> event) {
        {
            std::lock_guard guard(lock);
            events.push_back(std::move(event));
        }
        if (pushed)
            pushed();
    }

    // Called after each push, on the pushing thread, outside the lock: the consumer's wake-up.
    // Set it before any thread pushes.
    void SetPushListener(std::function<void()> listener) { pushed = std::move(listener); }

    // The oldest event, or null when the queue is empty.
    std::unique_ptr<T> Pop() {
        std::lock_guard guard(lock);
        if (events.empty())
            return nullptr;
        std::unique_ptr<T> front = std::move(events.front());
        events.pop_front();
        return front;
    }

    // Pops and hands each event to `handle` until the queue is empty, then destroys it;
    // events pushed meanwhile are handled too. The lock is not held while `handle` runs.
    template <typename Handler>
    void Drain(Handler&& handle) {
        while (std::unique_ptr<T> event = Pop())
            handle(*event);
    }

    bool IsEmpty() const {
        std::lock_guard guard(lock);
        return events.empty();
    }

private:
    mutable Lock lock;
    std::deque<std::unique_ptr<T>> events;
    std::function<void()> pushed;
};

}  // namespace kesh
