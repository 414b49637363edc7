#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>

namespace kesh {

// Severity of a library message, handed to the host's callback as a char.
enum class LogSeverity : char { Info = 0, Warning = 1, Error = 2 };

// The one channel through which the library reports anything: the host's callback, called
// under a recursive mutex. Without a callback, messages are dropped. Any thread.
class LogHook {
public:
    using Callback = void (*)(char severity, char const* text);

    // Null clears the callback.
    static void SetHook(Callback callback);
    static void CallHook(LogSeverity severity, char const* text);
    // Whether the calling thread is inside the host's callback. The callback may be called
    // while this thread holds the library's locks, so the C interface refuses every call it
    // makes: waiting for a lock here could wait for ever.
    static bool IsCallingHook() { return callingHook; }

    // At the library's end while the process exits, before it does anything else. From now on
    // messages are held until EndExit, so the end completes the trace file before it calls any
    // host code, and a message waits for a hook that another thread keeps busy only until
    // `deadline` (steady clock), and is dropped after. A callback whose code lies in no file the
    // process loaded (made at run time, as an interpreter's foreign-function callbacks and a
    // JIT's code are) is cleared at once: its runtime may have ended before the process's exit
    // handlers, and calling it would crash.
    static void BeginExit(std::chrono::steady_clock::time_point deadline);
    // At the end's close: hands the held messages to the callback, in order, and clears it:
    // the host's log may be gone soon after. Gives up at the exit deadline when another thread
    // keeps the hook busy, dropping the held messages and leaving the callback set.
    static void EndExit();

    // Around fork(), on the forking thread: no message is half delivered when the process is
    // copied, and the child can log.
    static void LockForFork();
    static void UnlockAfterFork(bool inChild);

    // "VeApi: " and each argument in turn, as one text: numbers in fixed notation with five
    // digits after the point, booleans as true and false.
    template <typename... Args>
    static void Print(LogSeverity severity, Args const&... args);

private:
    static constinit thread_local bool callingHook __attribute__((tls_model("initial-exec")));
    // Steady clock nanoseconds; 0 until the end at exit.
    static constinit std::atomic<int64_t> exitDeadline;
    // From BeginExit to EndExit.
    static constinit std::atomic<bool> holding;

    template <typename Arg>
    static void Append(std::ostringstream& text, Arg const& arg);
};

template <typename... Args>
void LogHook::Print(LogSeverity severity, Args const&... args) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed;
    text.precision(5);
    text << std::boolalpha << "VeApi: ";
    (Append(text, args), ...);
    CallHook(severity, text.str().c_str());
}

template <typename Arg>
void LogHook::Append(std::ostringstream& text, Arg const& arg) {
    if constexpr (std::is_same_v<Arg, char const*> || std::is_same_v<Arg, char*>)
        text << (arg != nullptr ? arg : "(null)");
    else
        text << arg;
}

}  // namespace kesh
