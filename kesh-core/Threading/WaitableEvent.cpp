/*
 * Builds an event from a flag, a waiter count and a condition variable, with flag and count
 * guarded by one section. Waiters count themselves in, wait until the flag is set and count
 * themselves out; Trigger sets the flag and wakes them all. The count tells an auto-reset event
 * when its trigger is used up.
 */
#include "kesh-core/Threading/WaitableEvent.h"

#include "kesh-core/Check.h"
#include "kesh-core/Threading/ScopedLock.h"

#include <cerrno>
#include <ctime>

namespace kesh {

WaitableEvent::WaitableEvent(bool manualResetMode) : manualReset(manualResetMode) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Deadlines count on the monotonic clock, so a change of the wall clock moves no wait.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&condition, &attributes);
    pthread_condattr_destroy(&attributes);
}

WaitableEvent::~WaitableEvent() {
    KESH_CHECK(GetNumWaiters() == 0, "an event was destroyed while threads wait on it");
    pthread_cond_destroy(&condition);
}

void WaitableEvent::Trigger() const {
    ScopedLock lock(section);
    triggered = true;
    pthread_cond_broadcast(&condition);
}

bool WaitableEvent::WaitForTrigger() const {
    ScopedLock lock(section);
    ++waiters;
    while (!triggered)
        section.WaitOn(condition, nullptr);
    LeaveTriggered();
    return true;
}

bool WaitableEvent::WaitForTrigger(unsigned int milliseconds) const {
    // The deadline is taken once: an early wake-up that finds the event clear waits only
    // for the rest of the time.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(milliseconds / 1000);
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000;
    // Keeps the nanoseconds below one second: 1500 ms after 10.7 s first gives 11 s and
    // 1,200,000,000 ns, then 12.2 s.
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1'000'000'000;
    }

    ScopedLock lock(section);
    ++waiters;
    while (!triggered) {
        if (section.WaitOn(condition, &deadline) == ETIMEDOUT)
            break;
    }
    // Tests the flag, not the result of the wait, so a trigger that arrives just as the time runs
    // out still counts.
    if (triggered) {
        LeaveTriggered();
        return true;
    }
    --waiters;
    return false;
}

void WaitableEvent::LeaveTriggered() const {
    --waiters;
    // With three waiters the count goes 2, 1, 0 and the flag is cleared at 0; a thread that begins
    // to wait before then passes on the same trigger.
    if (!manualReset && waiters == 0)
        triggered = false;
}

bool WaitableEvent::IsTriggered() const {
    ScopedLock lock(section);
    return triggered;
}

void WaitableEvent::Reset() const {
    ScopedLock lock(section);
    triggered = false;
}

uint32_t WaitableEvent::GetNumWaiters() const {
    ScopedLock lock(section);
    return waiters;
}

}  // namespace kesh
