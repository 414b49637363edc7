#include "VeApi/Internal/Sampling/Native/Linux/ThreadRunTimeLinux.h"

#include <charconv>

namespace kesh {

ThreadRunTimeLinux::ThreadRunTimeLinux(uint64_t processID, uint64_t threadID)
    : file(processID, threadID, "schedstat") {}

std::optional<ThreadRunTimeLinux::Reading> ThreadRunTimeLinux::Read() const {
    // "<run ns> <wait ns> <times run>\n".
    char text[96];
    size_t const count = file.Read(text, sizeof(text));
    if (count == 0)
        return std::nullopt;
    char const* const end = text + count;
    Reading reading;
    uint64_t waitNanos = 0;
    auto [afterRun, runError] = std::from_chars(text, end, reading.runNanos);
    if (runError != std::errc() || afterRun == end)
        return std::nullopt;
    auto [afterWait, waitError] = std::from_chars(afterRun + 1, end, waitNanos);
    if (waitError != std::errc() || afterWait == end)
        return std::nullopt;
    auto [afterCount, countError] = std::from_chars(afterWait + 1, end, reading.timesRun);
    // A thread has been put on a CPU at least once; a kernel built without these statistics
    // writes zeros, which would read as a thread that never runs.
    if (countError != std::errc() || reading.timesRun == 0)
        return std::nullopt;
    return reading;
}

}  // namespace kesh
