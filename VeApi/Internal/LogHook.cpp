#include "VeApi/Internal/LogHook.h"

#include <dlfcn.h>

#include <chrono>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kesh {
namespace {

struct Hook {
    std::recursive_mutex mutex;
    // Read under the mutex; atomic only so that the end at exit can clear a callback that must
    // not be called any more while another thread keeps the mutex.
    std::atomic<LogHook::Callback> callback{nullptr};
    // The messages of the end at exit, until the trace file is complete.
    std::mutex heldLock;
    std::vector<std::pair<LogSeverity, std::string>> held;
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

// Whether the code lies in a file the process loaded: the program or a library, which stay
// until the process ends (or the host unloads them, which it must not do while the hook is
// installed).
bool IsLoadedFromFile(LogHook::Callback callback) {
    Dl_info info;
    return dladdr(reinterpret_cast<void const*>(callback), &info) != 0;
}

// Calls the callback on this thread; the caller holds the hook's mutex.
void CallLocked(LogHook::Callback callback, LogSeverity severity, char const* text, bool& callingHook) {
    if (callback == nullptr)
        return;
    // A message the callback causes itself comes back here with the flag still set.
    bool const outermost = !callingHook;
    callingHook = true;
    callback(static_cast<char>(severity), text);
    if (outermost)
        callingHook = false;
}

}  // namespace

void LogHook::SetHook(Callback callback) {
    Hook& hook = GetHook();
    std::lock_guard lock(hook.mutex);
    hook.callback.store(callback, std::memory_order_relaxed);
}

constinit std::atomic<int64_t> LogHook::exitDeadline{0};
constinit std::atomic<bool> LogHook::holding{false};

void LogHook::BeginExit(std::chrono::steady_clock::time_point deadline) {
    exitDeadline.store(std::chrono::nanoseconds(deadline.time_since_epoch()).count(), std::memory_order_relaxed);
    Hook& hook = GetHook();
    if (!IsLoadedFromFile(hook.callback.load(std::memory_order_relaxed)))
        hook.callback.store(nullptr, std::memory_order_relaxed);
    holding.store(true, std::memory_order_release);
}

void LogHook::EndExit() {
    Hook& hook = GetHook();
    std::unique_lock lock(hook.mutex, std::defer_lock);
    // Without a deadline (an end that isn't the process's), one try.
    int64_t const deadline = exitDeadline.load(std::memory_order_relaxed);
    bool const locked = LockHook(lock, deadline != 0 ? deadline : 1);
    std::vector<std::pair<LogSeverity, std::string>> held;
    {
        // Under the hook's mutex: a message that comes after these waits for them.
        std::lock_guard heldGuard(hook.heldLock);
        held.swap(hook.held);
        holding.store(false, std::memory_order_release);
    }
    if (!locked)
        return;
    for (auto const& [severity, text] : held)
        CallLocked(hook.callback.load(std::memory_order_relaxed), severity, text.c_str(), callingHook);
    hook.callback.store(nullptr, std::memory_order_relaxed);
}

constinit thread_local bool LogHook::callingHook = false;

void LogHook::CallHook(LogSeverity severity, char const* text) {
    Hook& hook = GetHook();
    if (holding.load(std::memory_order_acquire)) [[unlikely]] {
        std::lock_guard heldGuard(hook.heldLock);
        if (holding.load(std::memory_order_relaxed)) {
            hook.held.emplace_back(severity, text);
            return;
        }
    }
    std::unique_lock lock(hook.mutex, std::defer_lock);
    if (!LockHook(lock, exitDeadline.load(std::memory_order_relaxed)))
        return;
    CallLocked(hook.callback.load(std::memory_order_relaxed), severity, text, callingHook);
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
