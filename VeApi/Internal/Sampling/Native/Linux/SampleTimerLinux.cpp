/*
 * Paces a caller on a grid of monotonic-clock times, one interval apart, counted from
 * construction. Each wait first moves the next tick past the current time, so ticks a slow caller
 * missed are skipped, then sleeps until that tick or an earlier limit.
 */
#include "VeApi/Internal/Sampling/Native/Linux/SampleTimerLinux.h"

#include <algorithm>
#include <cerrno>
#include <time.h>

namespace kesh {

namespace {

uint64_t MonotonicNanos() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000 + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

std::unique_ptr<SampleTimer> SampleTimer::Create(uint32_t rateHz) {
    return std::make_unique<SampleTimerLinux>(rateHz);
}

SampleTimerLinux::SampleTimerLinux(uint32_t rateHz)
    : interval(IntervalForRate(rateHz)), nextTick(MonotonicNanos()), lastTick(nextTick) {}

uint64_t SampleTimerLinux::IntervalForRate(uint32_t rateHz) {
    // A rate of 0 counts as 1 Hz; above 1'000'000'000 Hz the division gives 0.
    uint32_t const nanoseconds = 1'000'000'000u / std::max(rateHz, 1u);
    return std::max<uint64_t>(nanoseconds, 1);
}

uint64_t SampleTimerLinux::NextTickAfter(uint64_t next, uint64_t now, uint64_t interval) {
    if (next > now)
        return next;
    // With next 100, interval 100 and now 350, this gives 100 + 3 * 100 = 400; now 300 gives 400
    // too.
    return next + ((now - next) / interval + 1) * interval;
}

void SampleTimerLinux::WaitForNextTick() {
    WaitForNextTickAtMost(UINT64_MAX);
}

bool SampleTimerLinux::WaitForNextTickAtMost(uint64_t nanoseconds) {
    uint64_t const now = MonotonicNanos();
    // A wait cut short keeps its tick: the grid point after the last tick's.
    nextTick = NextTickAfter(nextTick, now, interval);
    // Comparing the time left keeps the UINT64_MAX of WaitForNextTick from overflowing the sum.
    uint64_t const until = nextTick - now > nanoseconds ? now + nanoseconds : nextTick;
    timespec const deadline{static_cast<time_t>(until / 1'000'000'000), static_cast<long>(until % 1'000'000'000)};
    // The deadline is absolute, so resuming after a signal doesn't lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
    if (until != nextTick)
        return false;
    lastTick = nextTick;
    return true;
}

std::chrono::steady_clock::time_point SampleTimerLinux::GetLastTick() const {
    // The steady clock is the monotonic one.
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(lastTick));
}

}  // namespace kesh
