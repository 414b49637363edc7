#include "VeApi/Internal/LogHook.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <new>
#include <thread>

namespace kesh {
namespace {

struct Hook {
    std::recursive_mutex mutex;
    LogHook::Callback callback = nullptr;
};

// Built on first use in static storage and never destroyed: an instance destroyed at unload,
// after every other static object of the library, still logs through it.
Hook& GetHook() {
    alignas(Hook) static std::byte storage[sizeof(Hook)];
    static Hook* const hook = new (storage) Hook;
    return *hook;
}

// Takes the hook's lock, waiting only until the exit deadline once there is one.
bool LockHook(std::unique_lock<std::recursive_mutex>& lock, int64_t deadline) {
    if (deadline == 0) {
        lock.lock();
        return true;
    }
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now().time_since_epoch().count() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

void LogHook::SetHook(Callback callback) {
    Hook& hook = GetHook();
    std::lock_guard lock(hook.mutex);
    hook.callback = callback;
}

constinit std::atomic<int64_t> LogHook::exitDeadline{0};

void LogHook::SetExitDeadline(std::chrono::steady_clock::time_point deadline) {
    exitDeadline.store(std::chrono::nanoseconds(deadline.time_since_epoch()).count(), std::memory_order_relaxed);
}

void LogHook::ClearHookAtExit() {
    Hook& hook = GetHook();
    std::unique_lock lock(hook.mutex, std::defer_lock);
    // Without a deadline (an end that isn't the process's), one try.
    int64_t const deadline = exitDeadline.load(std::memory_order_relaxed);
    if (!LockHook(lock, deadline != 0 ? deadline : 1))
        return;
    hook.callback = nullptr;
}

constinit thread_local bool LogHook::callingHook = false;

void LogHook::CallHook(LogSeverity severity, char const* text) {
    Hook& hook = GetHook();
    std::unique_lock lock(hook.mutex, std::defer_lock);
    if (!LockHook(lock, exitDeadline.load(std::memory_order_relaxed)))
        return;
    if (hook.callback == nullptr)
        return;
    // A message the callback causes itself comes back here with the flag still set.
    bool const outermost = !callingHook;
    callingHook = true;
    hook.callback(static_cast<char>(severity), text);
    if (outermost)
        callingHook = false;
}

void LogHook::LockForFork() {
    GetHook().mutex.lock();
}

void LogHook::UnlockAfterFork(bool inChild) {
    Hook& hook = GetHook();
    if (!inChild) {
        hook.mutex.unlock();
        return;
    }
    // A recursive mutex knows its owner by the thread's system number, which the child's one
    // thread no longer has: it would refuse the unlock. Nothing else can hold it here, so a
    // fresh one takes its place (destroying a held one would only be refused).
    new (&hook.mutex) std::recursive_mutex;
}

}  // namespace kesh
