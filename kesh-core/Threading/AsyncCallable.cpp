#include "kesh-core/Threading/AsyncCallable.h"

#include "kesh-core/Check.h"
#include "kesh-core/Threading/MainThread.h"
#include "kesh-core/Threading/ScopedLock.h"

namespace kesh {

AsyncCallable::AsyncCallable() : manager(MainThread::Instance().GetAsyncManager()) {}

AsyncCallable::~AsyncCallable() {
    KESH_CHECK(requests.load() == 0, "an AsyncCallable was destroyed with callbacks pending");
}

void AsyncCallable::TriggerAsyncCallback() {
    if (requests.fetch_add(1) != 0)
        return;
    // A cancel may have come between the increment and the lock: register only for a
    // request still pending.
    ScopedLock lock(manager.GetLock());
    if (requests.load() != 0)
        manager.AddObserver(this);
}

void AsyncCallable::CancelPendingCallbacks() {
    ScopedLock lock(manager.GetLock());
    requests.store(0);
    manager.RemoveObserver(this);
}

void AsyncCallable::HandleAsyncUpdate() {
    AsyncCallback();
    // The notification holds the manager's lock already; taken again, it states that the
    // count and the registration change together here.
    ScopedLock lock(manager.GetLock());
    // The callback may have cancelled the requests: the count never goes below 0.
    uint64_t before = requests.load();
    while (before != 0 && !requests.compare_exchange_weak(before, before - 1)) {
    }
    // A request from another thread that finds the count at 0 now waits for the lock and
    // adds the object again after this removal.
    if (before == 1)
        manager.RemoveObserver(this);
}

}  // namespace kesh
