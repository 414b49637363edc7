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

}  // namespace

void LogHook::SetHook(Callback callback) {
    Hook& hook = GetHook();
    std::lock_guard lock(hook.mutex);
    hook.callback = callback;
}

void LogHook::ClearHookAtExit() {
    Hook& hook = GetHook();
    std::unique_lock lock(hook.mutex, std::defer_lock);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hook.callback = nullptr;
}

constinit thread_local bool LogHook::callingHook = false;

void LogHook::CallHook(LogSeverity severity, char const* text) {
    Hook& hook = GetHook();
    std::lock_guard lock(hook.mutex);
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
