#pragma once

#include "kesh-core/Logging/LogFunctionID.h"
#include "kesh-core/Logging/LogMessage.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace kesh {

class TextWriter;

// The process-wide log. Lines go to the attached text writers in the order they were added,
// each as the UTC time, " [tid=", the thread, "] ", a six-character severity tag, two blanks
// per open ScopedLog of the thread, and the text. Nothing is written for a level outside
// the enabled mask, which is empty until the application sets it. Any thread.
class Logger {
public:
    static Logger& Instance();
    // A silent log of its own: no writers and no enabled level until given them. A
    // ScopedLog over it still indents the thread's lines in the process-wide log.
    Logger();
    ~Logger();
    Logger(Logger const&) = delete;
    Logger& operator=(Logger const&) = delete;

    // No test for duplicates: a writer added twice receives every line twice. A writer must
    // be removed before it is destroyed; removing removes its first entry.
    void AddTextWriter(TextWriter& writer);
    void RemoveTextWriter(TextWriter& writer);

    // A test of one byte, no lock: callers test before they build a message.
    bool IsEnabled(LogLevel level) const {
        return (enabledMask.load(std::memory_order_relaxed) & static_cast<uint8_t>(level)) != 0;
    }
    uint8_t GetEnabledMask() const { return enabledMask.load(std::memory_order_relaxed); }
    void SetEnabledMask(uint8_t mask) { enabledMask.store(mask, std::memory_order_relaxed); }

    // Hands the line to every writer; the level must be enabled.
    void Print(LogMessage const& message);
    // Builds the message only when the level is enabled.
    template <typename... Args>
    void Print(LogLevel level, Args const&... args) {
        if (IsEnabled(level))
            Print(LogMessage(level, args...));
    }

    // The instrumentation library's log hook: severity 1 becomes a warning, 2 an error, and
    // everything else (its information messages) is dropped. The text already starts with
    // the library's prefix. Any of the library's threads.
    static void VELogHook(char severity, char const* text);

private:
    friend class ScopedLog;
    struct Pimpl;

    // The calling thread's ScopedLog depth.
    void ChangeDepth(int32_t change);

    std::unique_ptr<Pimpl> pimpl;
    std::atomic<uint8_t> enabledMask{0};
};

}  // namespace kesh
