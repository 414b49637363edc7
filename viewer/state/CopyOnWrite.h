#pragma once

#include <memory>

namespace kesh {

// Makes the object behind `shared` private before it is written: when another pointer still
// refers to it, `shared` is pointed at a fresh copy (the old object stays as it is for the
// others); otherwise the object is returned as it is. Every write to a sub-state of an
// AppState, and to the MetricsState inside its SessionState, goes through here, so a
// sub-state that someone else holds never changes, and a panel that kept a pointer sees a
// new pointer after every change.
//
// Only the state's one writer (the state controller's thread) calls this for a state: other
// threads may copy and drop pointers at any time, but they never create a reference to the
// working state's objects except by copying from it on the writer's thread.
template <typename T>
T& CopyOnWrite(std::shared_ptr<T>& shared) {
    if (shared.use_count() > 1)
        shared = std::make_shared<T>(*shared);
    return *shared;
}

}  // namespace kesh
