#include "VeApi/Internal/LogHook.h"

#include <mutex>

namespace kesh {
namespace {

struct Hook {
    std::recursive_mutex mutex;
    LogHook::Callback callback = nullptr;
};

// Constant-initialised, so it exists before every other static object of the library and
// outlives them: an instance destroyed at unload still logs through it.
constinit Hook hook;

Hook& GetHook() {
    return hook;
}

}  // namespace

void LogHook::SetHook(Callback callback) {
    Hook& hook = GetHook();
    std::lock_guard lock(hook.mutex);
    hook.callback = callback;
}

void LogHook::CallHook(LogSeverity severity, char const* text) {
    Hook& hook = GetHook();
    std::lock_guard lock(hook.mutex);
    if (hook.callback != nullptr)
        hook.callback(static_cast<char>(severity), text);
}

}  // namespace kesh
