/*
 * Runs the core's timers, then its async callbacks, whenever the JUCE timer fires.
 */
#include "viewer/views/Host/MainThreadTicker.h"

#include "kesh-core/Threading/MainThread.h"

namespace kesh {

MainThreadTicker::MainThreadTicker(int intervalMilliseconds) {
    MainThread::Instance();
    startTimer(intervalMilliseconds);
}

// Ends the ticks while the object is still whole, since the callback is virtual.
MainThreadTicker::~MainThreadTicker() { stopTimer(); }

void MainThreadTicker::Tick() {
    MainThread& mainThread = MainThread::Instance();
    mainThread.GetTimerManager().Update();
    mainThread.GetAsyncManager().Notify(&ObserverAsyncManager::HandleAsyncUpdate);
}

}  // namespace kesh
