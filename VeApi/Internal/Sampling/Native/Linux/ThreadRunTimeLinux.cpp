#include "VeApi/Internal/Sampling/Native/Linux/ThreadRunTimeLinux.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace kesh {

ThreadRunTimeLinux::ThreadRunTimeLinux(uint64_t processID, uint64_t threadID) {
    char path[80];
    std::snprintf(path, sizeof(path), "/proc/%" PRIu64 "/task/%" PRIu64 "/schedstat", processID, threadID);
    fd = open(path, O_RDONLY | O_CLOEXEC);
}

ThreadRunTimeLinux::~ThreadRunTimeLinux() {
    if (fd >= 0)
        close(fd);
}

ThreadRunTimeLinux::ThreadRunTimeLinux(ThreadRunTimeLinux&& other) noexcept
    : fd(std::exchange(other.fd, -1)) {}

ThreadRunTimeLinux& ThreadRunTimeLinux::operator=(ThreadRunTimeLinux&& other) noexcept {
    if (this != &other) {
        if (fd >= 0)
            close(fd);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

std::optional<ThreadRunTimeLinux::Reading> ThreadRunTimeLinux::Read() const {
    if (fd < 0)
        return std::nullopt;
    // "<run ns> <wait ns> <times run>\n"; read from the start, the kernel writes it anew.
    char text[96];
    ssize_t const count = pread(fd, text, sizeof(text), 0);
    if (count <= 0)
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
