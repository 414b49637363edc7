#pragma once

#include "kesh-core/DateTime.h"
#include "kesh-core/String.h"

#include <cstdint>
#include <sstream>

namespace kesh {

// The severity of one message: one bit of the logger's enabled mask.
enum class LogLevel : uint8_t { Info = 1, Warning = 2, Error = 4, Debug = 8 };

// One log record: when it was made, its severity and its text (without a line end).
class LogMessage {
public:
    // The arguments written one after another, with nothing between them: floating-point
    // values fixed with five digits after the point, booleans as true and false.
    template <typename... Args>
    explicit LogMessage(LogLevel severity, Args const&... args);
    LogMessage(DateTime stamp, LogLevel severity, String message)
        : time(stamp), level(severity), text(std::move(message)) {}

    DateTime time;
    LogLevel level;
    String text;

private:
    static void PrepareStream(std::ostringstream& stream);
};

template <typename... Args>
LogMessage::LogMessage(LogLevel severity, Args const&... args) : time(DateTime::UTCNow()), level(severity) {
    std::ostringstream stream;
    PrepareStream(stream);
    (stream << ... << args);
    text = String(std::move(stream).str());
}

}  // namespace kesh
