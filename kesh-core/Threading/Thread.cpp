#include "kesh-core/Threading/Thread.h"

#include "kesh-core/Check.h"
#include "kesh-core/Threading/ThreadUtils.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/ThreadID.h"
#include "kesh-core/Time.h"

#include <algorithm>
#include <chrono>

namespace kesh {

namespace {
// Between checks of a thread that was asked to stop.
constexpr Time kStopPollSlice = Time::FromMillis(5);
}  // namespace

Thread::Thread(String threadName) : name(std::move(threadName)) {}

Thread::~Thread() {
    KESH_CHECK(!IsRunning() && !platformThread.joinable(), "a thread was destroyed before it was stopped");
}

void Thread::Start() {
    if (IsRunning())
        return;
    JoinIfEnded();
    running.store(true, std::memory_order_release);
    stopRequested.store(false, std::memory_order_release);
    try {
        platformThread = std::thread(&Thread::ThreadFunc, this);
    } catch (...) {
        running.store(false, std::memory_order_release);
        throw;
    }
}

void Thread::ThreadFunc() {
    handle.store(ThreadID::GetCurrentThreadID().GetNumber(), std::memory_order_release);
    ThreadUtils::SetCurrentThreadName(name);
    Run();
    running.store(false, std::memory_order_release);
}

void Thread::JoinIfEnded() {
    if (platformThread.joinable())
        platformThread.join();
}

bool Thread::TryStop(unsigned int milliseconds) {
    if (!IsRunning()) {
        JoinIfEnded();
        return true;
    }
    KESH_CHECK(ThreadID(handle.load(std::memory_order_acquire)) != ThreadID::GetCurrentThreadID(),
               "a thread cannot stop itself");
    // One monotonic deadline, so the wait lasts the budget however the slices fall.
    Time const deadline = Time::Now() + Time::FromMillis(milliseconds);
    while (IsRunning()) {
        Time const remaining = deadline - Time::Now();
        if (remaining <= Time::Zero())
            return false;
        // Asked again in every slice, so a thread between its check and its wait is woken
        // on the next slice at the latest.
        stopRequested.store(true, std::memory_order_release);
        wakeEvent.Trigger();
        std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(remaining, kStopPollSlice).GetNanos()));
    }
    JoinIfEnded();
    return true;
}

bool Thread::Stop(unsigned int milliseconds) {
    if (TryStop(milliseconds))
        return true;
    // Cancelling would unwind through code that holds locks: keep asking and wait instead.
    Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Thread '", name, "' did not stop within ", milliseconds,
                             " ms; waiting for it to end.");
    while (!TryStop(kWaitForever)) {
    }
    return false;
}

}  // namespace kesh
