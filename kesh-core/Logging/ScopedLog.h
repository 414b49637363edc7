#pragma once

#include "kesh-core/Logging/Logger.h"

namespace kesh {

// Indents the calling thread's lines by two more blanks while it is open. Its opening line
// is written at the outer depth; the depth rises even when that line's level is disabled.
// Made, closed and destroyed on one thread.
class ScopedLog {
public:
    template <typename... Args>
    ScopedLog(Logger& target, LogLevel level, Args const&... args) : logger(target) {
        logger.Print(level, args...);
        Open();
    }
    ~ScopedLog();
    ScopedLog(ScopedLog const&) = delete;
    ScopedLog& operator=(ScopedLog const&) = delete;

    // Leaves the scope (only the first of Close and the destructor lowers the depth), then
    // writes the closing line at the outer depth.
    template <typename... Args>
    void Close(LogLevel level, Args const&... args) {
        Leave();
        logger.Print(level, args...);
    }
    // The same as Close: a line printed through the scope first ends its indentation.
    template <typename... Args>
    void Print(LogLevel level, Args const&... args) {
        Close(level, args...);
    }

private:
    void Open();
    void Leave();

    Logger& logger;
    bool active = false;
};

}  // namespace kesh
