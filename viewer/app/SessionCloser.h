#pragma once

#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/Thread.h"

#include <atomic>
#include <deque>
#include <memory>

namespace kesh {

// Ends closed sessions on a thread of its own ("Session closer"), so that the window never
// waits for them: a live source still stores the activities that were open when its
// connection ended, and a store unmaps its files. Sessions end in the order handed over.
// HandOver from one thread (the main thread), IsBusy from any; the destructor waits until
// every session has ended.
class SessionCloser final : private Thread {
public:
    // What a closed session leaves: its destructor ends it, on the closer's thread.
    class Closing {
    public:
        virtual ~Closing() = default;
    };

    SessionCloser();
    ~SessionCloser() override;
    SessionCloser(SessionCloser const&) = delete;
    SessionCloser& operator=(SessionCloser const&) = delete;

    // Returns at once; the thread deletes the session.
    void HandOver(std::unique_ptr<Closing> session);
    // A session handed over has not ended yet.
    bool IsBusy() const { return busy.load(std::memory_order_acquire) > 0; }
    // Waits until every session handed over so far has ended.
    void WaitUntilIdle();

private:
    void Run() override;

    CriticalSection lock;
    std::deque<std::unique_ptr<Closing>> pending;  // guarded by lock
    // Handed over and not yet deleted.
    std::atomic<int> busy{0};
    WaitableEvent idle{true};
};

}  // namespace kesh
