#pragma once

#include <cstdint>

#include "VeApi/Internal/Sampling/Sampler/SampleTimer.h"

namespace kesh {

// Waits with clock_nanosleep on CLOCK_MONOTONIC for absolute deadlines, in nanoseconds.
class SampleTimerLinux : public SampleTimer {
public:
    explicit SampleTimerLinux(uint32_t rateHz);

    void WaitForNextTick() override;
    bool WaitForNextTickAtMost(uint64_t nanoseconds) override;
    std::chrono::steady_clock::time_point GetLastTick() const override;

    // The interval for a rate: at least 1 ns, so that catching up always ends.
    static uint64_t IntervalForRate(uint32_t rateHz);
    // The first grid point `next` + k * `interval` (k >= 0) that lies after `now`.
    static uint64_t NextTickAfter(uint64_t next, uint64_t now, uint64_t interval);

private:
    uint64_t interval;
    uint64_t nextTick;
    uint64_t lastTick;
};

}  // namespace kesh
