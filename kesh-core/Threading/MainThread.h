#pragma once

#include "kesh-core/ThreadID.h"
#include "kesh-core/Threading/AsyncCallable.h"
#include "kesh-core/Threading/TimerManager.h"

namespace kesh {

// The thread that runs the main loop, with its services. The owner of the main loop
// declares its thread the main thread by being the first to ask for the instance; on each
// tick it then calls GetTimerManager().Update() and, after it, GetAsyncManager().Notify(
// &ObserverAsyncManager::HandleAsyncUpdate), in this order.
class MainThread {
public:
    // Created on first use (thread-safe), on the calling thread; destroyed at exit.
    static MainThread& Instance();

    // True on the thread that created the instance.
    bool IsMainThread() const;
    AsyncManager& GetAsyncManager() { return asyncManager; }
    TimerManager& GetTimerManager() { return timerManager; }

    MainThread(MainThread const&) = delete;
    MainThread& operator=(MainThread const&) = delete;

private:
    // Names the calling thread "MainThread", unless it is the process's first thread, whose
    // name is the process's; sets the process locale.
    MainThread();
    ~MainThread() = default;

    ThreadID const mainThread;
    AsyncManager asyncManager;
    TimerManager timerManager;
};

}  // namespace kesh
