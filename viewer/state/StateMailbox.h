#pragma once

#include "viewer/state/AppState.h"

#include <atomic>
#include <functional>
#include <memory>

namespace kesh {

// Hands the newest published AppState from the state controller to one consumer thread
// (the main thread, or the render thread): one slot that the producer fills and the consumer
// empties, each by an atomic exchange. A state the consumer never took is deleted by the
// next publication, so the consumer always finds the newest one and nothing piles up.
class StateMailbox {
public:
    StateMailbox() = default;
    ~StateMailbox() { delete pending.exchange(nullptr); }
    StateMailbox(StateMailbox const&) = delete;
    StateMailbox& operator=(StateMailbox const&) = delete;

    // Producer: puts the state into the slot, deleting one that was not taken, then tells the
    // listener.
    void Publish(std::unique_ptr<AppState> state) {
        delete pending.exchange(state.release());
        if (published)
            published();
    }

    // Called on the producer's thread after each publication: the consumer's wake-up. Set it
    // before the producer publishes from a thread of its own.
    void SetPublishListener(std::function<void()> listener) { published = std::move(listener); }

    // Consumer: takes the newest published state, if one arrived since the last call, as its
    // current one, and returns the current one; null before the first publication. The
    // consumer owns it (the render side writes its frame information into it) until its
    // next call.
    AppState* Take() {
        if (AppState* const newest = pending.exchange(nullptr))
            current.reset(newest);
        return current.get();
    }

private:
    std::atomic<AppState*> pending{nullptr};
    std::unique_ptr<AppState> current;
    std::function<void()> published;
};

}  // namespace kesh
