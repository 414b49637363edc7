#pragma once

#include "kesh-core/Threading/CriticalSection.h"

#include <pthread.h>

#include <cstdint>

namespace kesh {

// An event that threads wait on, with or without a time-out. A trigger releases every
// thread waiting at that moment. An auto-reset event is cleared by the last of them to
// leave; a trigger while nobody waits stays pending and lets exactly the next waiter
// through. A manual-reset event, once triggered, stays triggered until Reset. Any thread;
// it must have no waiter when destroyed.
class WaitableEvent {
public:
    // Auto-reset.
    WaitableEvent() : WaitableEvent(false) {}
    explicit WaitableEvent(bool manualReset);
    ~WaitableEvent();
    WaitableEvent(WaitableEvent const&) = delete;
    WaitableEvent& operator=(WaitableEvent const&) = delete;

    void Trigger() const;
    // Waits without limit; returns true.
    bool WaitForTrigger() const;
    // Waits at most about that long, measured on the monotonic clock from the call, however
    // often the wait is woken early; true when triggered, false on time-out. A waiter that
    // times out does not clear the event.
    bool WaitForTrigger(unsigned int milliseconds) const;
    // Does not clear the event.
    bool IsTriggered() const;
    // Clears the event, of either kind; a waiter that was already released stays released.
    void Reset() const;

    // Threads currently inside a wait.
    uint32_t GetNumWaiters() const;

private:
    // Under the section: one waiter leaves the wait with the event triggered.
    void LeaveTriggered() const;

    bool const manualReset;
    CriticalSection section;
    // Guarded by the section.
    mutable bool triggered = false;
    mutable uint32_t waiters = 0;
    mutable pthread_cond_t condition;
};

}  // namespace kesh
