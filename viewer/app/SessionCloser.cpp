#include "viewer/app/SessionCloser.h"

#include "kesh-core/Threading/ScopedLock.h"

#include <malloc.h>

#include <utility>

namespace kesh {

SessionCloser::SessionCloser() : Thread(String("Session closer")) {
    idle.Trigger();
}

SessionCloser::~SessionCloser() {
    WaitUntilIdle();
    Stop(kWaitForever);
}

void SessionCloser::HandOver(std::unique_ptr<Closing> session) {
    if (session == nullptr)
        return;
    {
        ScopedLock const hold(lock);
        busy.fetch_add(1, std::memory_order_acq_rel);
        idle.Reset();
        pending.push_back(std::move(session));
    }
    // Started with the first session: most runs of the program close none.
    Start();
    GetWakeEvent().Trigger();
}

void SessionCloser::WaitUntilIdle() {
    while (IsBusy())
        idle.WaitForTrigger(50);
}

void SessionCloser::Run() {
    while (!IsStopRequested()) {
        std::unique_ptr<Closing> next;
        {
            ScopedLock const hold(lock);
            if (!pending.empty()) {
                next = std::move(pending.front());
                pending.pop_front();
            }
        }
        if (next == nullptr) {
            GetWakeEvent().WaitForTrigger(50);
            continue;
        }
        next.reset();
        // A session's memory was freed in many small pieces (a million open activities are
        // some thirty thousand blocks) that the allocator would keep for the process: handed
        // back, the viewer's resident size after a close is about that before the session.
        malloc_trim(0);
        ScopedLock const hold(lock);
        if (busy.fetch_sub(1, std::memory_order_acq_rel) == 1)
            idle.Trigger();
    }
}

}  // namespace kesh
