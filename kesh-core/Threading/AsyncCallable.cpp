#include "kesh-core/Threading/AsyncCallable.h"

#include "kesh-core/Threading/MainThread.h"

#include <cassert>

namespace kesh {

AsyncCallable::AsyncCallable() : manager(MainThread::Instance().GetAsyncManager()) {}

AsyncCallable::~AsyncCallable() {
    assert(requests.load() == 0 && "an AsyncCallable was destroyed with callbacks pending");
}

void AsyncCallable::RequestAsyncCallback() {
    if (requests.fetch_add(1) == 0)
        manager.AddObserver(this);
}

void AsyncCallable::CancelPendingCallbacks() {
    manager.RemoveObserver(this);
    requests.store(0);
}

void AsyncCallable::HandleAsyncUpdate() {
    AsyncCallback();
    // The callback may have cancelled the requests: the count never goes below 0.
    uint64_t before = requests.load();
    while (before != 0 && !requests.compare_exchange_weak(before, before - 1)) {
    }
    // A request from another thread that finds the count at 0 now waits for the manager's
    // lock, which the notification holds, and adds the object again after this removal.
    if (before == 1)
        manager.RemoveObserver(this);
}

}  // namespace kesh
