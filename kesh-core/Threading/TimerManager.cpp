#include "kesh-core/Threading/TimerManager.h"

#include "kesh-core/Check.h"
#include "kesh-core/SmallVector.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-core/Logging/Logger.h"

#include <concurrentqueue/concurrentqueue.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace kesh {

namespace {
struct Timer {
    TimerID id;
    Time interval;
    ObserverTimer* observer = nullptr;
    // On the Time::Now scale.
    Time due;
};

// Room in the registration queue before it has to grow.
constexpr size_t kInitialQueueSize = 192;
}  // namespace

struct TimerManager::Pimpl {
    // Under the lock: moves the queued timers to the end of the list, in queue order.
    void TakeInQueued() {
        Timer timer;
        while (queue.try_dequeue(timer))
            timers.push_back(timer);
    }

    std::vector<Timer>::iterator Find(TimerID id) {
        return std::find_if(timers.begin(), timers.end(), [&](Timer const& t) { return t.id == id; });
    }

    std::atomic<uint32_t> nextID{1};
    moodycamel::ConcurrentQueue<Timer> queue{kInitialQueueSize};
    CriticalSection lock;
    // Guarded by the lock, in the order in which the timers were taken in.
    std::vector<Timer> timers;
};

ObserverTimer::~ObserverTimer() {
    KESH_CHECK(timerManager == nullptr, "a timer observer was destroyed while its timer is registered");
}

TimerManager::TimerManager() : pimpl(std::make_unique<Pimpl>()) {}

TimerManager::~TimerManager() = default;

TimerID TimerManager::CreateTimer(Time interval, ObserverTimer& observer) {
    TimerID const id{pimpl->nextID.fetch_add(1)};
    if (!pimpl->queue.enqueue(Timer{id, interval, &observer, Time::Now() + interval}))
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Cannot queue a new timer: out of memory; it will never fire.");
    return id;
}

void TimerManager::DestroyTimer(TimerID id) {
    ScopedLock lock(pimpl->lock);
    // A timer that was not taken in yet is found as well.
    pimpl->TakeInQueued();
    auto found = pimpl->Find(id);
    if (found != pimpl->timers.end())
        pimpl->timers.erase(found);
}

void TimerManager::Update() {
    Update(Time::Now());
}

void TimerManager::Update(Time now) {
    ScopedLock lock(pimpl->lock);
    pimpl->TakeInQueued();
    // Callbacks may destroy timers: walk a copy of the identifiers and look each one up.
    SmallVector<uint32_t, 16> ids;
    ids.Reserve(pimpl->timers.size());
    for (Timer const& timer : pimpl->timers)
        ids.PushBack(timer.id.value);
    for (uint32_t id : ids) {
        auto timer = pimpl->Find(TimerID{id});
        if (timer == pimpl->timers.end() || now < timer->due)
            continue;
        timer->due = now + timer->interval;
        // The list may change inside the callback: no iterator is used after it.
        timer->observer->TimerCallback();
    }
}

}  // namespace kesh
