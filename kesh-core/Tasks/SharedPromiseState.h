#pragma once

#include "kesh-core/Threading/WaitableEvent.h"

#include <cassert>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace kesh {

// The result of one task, shared by its promise and its futures. The done event is set
// once, when the task has run, failed or was dropped; only a task that ran to its end
// leaves a result.
template <typename T>
struct SharedPromiseState {
    // A task without a value stores an empty marker when it ran to its end.
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    std::optional<Stored> result;
    WaitableEvent done{true};
};

// The producer's handle. Setting the value, or dropping the promise, sets the done event
// and empties the promise; a promise destroyed while it holds its state drops it.
template <typename T>
class SharedPromise {
public:
    explicit SharedPromise(std::shared_ptr<SharedPromiseState<T>> sharedState) : state(std::move(sharedState)) {}
    SharedPromise(SharedPromise&&) = default;
    SharedPromise& operator=(SharedPromise&& other) {
        Drop();
        state = std::move(other.state);
        return *this;
    }
    ~SharedPromise() { Drop(); }

    bool IsEmpty() const { return state == nullptr; }

    // The promise must hold its state. Without arguments for a task without a value.
    template <typename... Value>
    void SetValue(Value&&... value) {
        assert(state != nullptr && "a promise was fulfilled twice");
        if constexpr (std::is_void_v<T>)
            state->result.emplace();
        else
            state->result.emplace(std::forward<Value>(value)...);
        Drop();
    }

    // Lets the futures see no result.
    void Drop() {
        if (state == nullptr)
            return;
        state->done.Trigger();
        state.reset();
    }

private:
    std::shared_ptr<SharedPromiseState<T>> state;
};

// The consumer's handle; any thread may poll or wait on it. Empty once Get took the result.
template <typename T>
class SharedFuture {
public:
    explicit SharedFuture(std::shared_ptr<SharedPromiseState<T>> sharedState) : state(std::move(sharedState)) {}

    bool IsEmpty() const { return state == nullptr; }

    // Whether the task has run, failed or was dropped; does not wait. Not on an empty future.
    bool IsReady() const {
        assert(state != nullptr && "IsReady on an empty future");
        return state->done.IsTriggered();
    }

    // Waits until ready, then empties the future. Returns the task's value, or nothing when
    // the task failed or was dropped; for a task without a value, whether it ran to its
    // end. Not on an empty future.
    auto Get() {
        assert(state != nullptr && "Get on an empty future");
        state->done.WaitForTrigger();
        auto result = std::move(state->result);
        state.reset();
        if constexpr (std::is_void_v<T>)
            return result.has_value();
        else
            return result;
    }

private:
    std::shared_ptr<SharedPromiseState<T>> state;
};

}  // namespace kesh
