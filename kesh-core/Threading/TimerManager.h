#pragma once

#include "kesh-core/Time.h"

#include <cstdint>
#include <memory>

namespace kesh {

class TimerManager;

// Identifies a timer; given out from 1 upward and never reused. 0 is no timer.
struct TimerID {
    uint32_t value = 0;
    bool operator==(TimerID const&) const = default;
};

// Called by a timer. It keeps the manager and the identifier of its registration: the
// owner sets both after CreateTimer and clears them after DestroyTimer. Destroying it
// while the manager is still set stops the program, since the manager would go on
// calling it.
class ObserverTimer {
public:
    // On the main thread, each time the timer is due.
    virtual void TimerCallback() = 0;

    TimerManager* timerManager = nullptr;
    TimerID timerID;

protected:
    ObserverTimer() = default;
    ObserverTimer(ObserverTimer const&) = delete;
    ObserverTimer& operator=(ObserverTimer const&) = delete;
    ~ObserverTimer();
};

// Calls observers on the main thread once their interval has passed. Has no thread of its
// own: the owner of the main loop calls Update on each tick, so a timer's resolution is
// one tick. A timer fires at most once per update, and its next due time counts from that
// update, so a late update delays all later firings.
class TimerManager {
public:
    TimerManager();
    // Frees the remaining timers.
    ~TimerManager();
    TimerManager(TimerManager const&) = delete;
    TimerManager& operator=(TimerManager const&) = delete;

    // Any thread, without a lock: the timer is queued and taken in by the next update. It
    // is first due an interval from now. If the queue cannot grow, the failure is logged
    // and the timer never fires.
    TimerID CreateTimer(Time interval, ObserverTimer& observer);
    // Any thread, also from a timer callback; after it returns the observer is not called
    // again for this timer. An unknown identifier changes nothing.
    void DestroyTimer(TimerID id);
    // Main thread: calls every due timer's observer, holding the timer lock; callbacks may
    // create and destroy timers.
    void Update();
    // As Update, with the time of the update on the Time::Now scale.
    void Update(Time now);

private:
    struct Pimpl;
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
