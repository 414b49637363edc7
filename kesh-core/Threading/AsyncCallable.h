#pragma once

#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/Subject.h"

#include <atomic>
#include <cstdint>

namespace kesh {

class ObserverAsyncManager {
public:
    virtual void HandleAsyncUpdate() = 0;

protected:
    ~ObserverAsyncManager() = default;
};

// Every AsyncCallable with pending requests. The owner of the main loop notifies it with
// ObserverAsyncManager::HandleAsyncUpdate on each tick, on the main thread.
using AsyncManager = Subject<ObserverAsyncManager, CriticalSection>;

// Base of objects that ask, from any thread, for AsyncCallback to run later on the main
// thread: n requests before a notification give one call in each of the next n
// notifications. The owner cancels pending callbacks before destroying it.
class AsyncCallable : public ObserverAsyncManager {
public:
    AsyncCallable(AsyncCallable const&) = delete;
    AsyncCallable& operator=(AsyncCallable const&) = delete;

    // Any thread. Takes the manager's lock only when the first request is pending.
    void TriggerAsyncCallback();
    // Any thread. Drops every pending request; afterwards no call comes and the object may
    // be destroyed. A request racing it is either dropped too or served alone.
    void CancelPendingCallbacks();
    // Main thread, from the manager's notification: one call of AsyncCallback.
    void HandleAsyncUpdate() override;

protected:
    // Binds to the manager of MainThread::Instance().
    AsyncCallable();
    // Stops the program when a request is pending.
    ~AsyncCallable();

    virtual void AsyncCallback() = 0;

private:
    AsyncManager& manager;
    // Moves between 0 and 1 only under the manager's lock, so the object is in the
    // manager's list exactly while requests are pending.
    std::atomic<uint64_t> requests{0};
};

}  // namespace kesh
