#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace kesh {

// Ticks at a fixed rate on a grid anchored at its creation. One thread.
class SampleTimer {
public:
    // A rate of 0 counts as 1 Hz.
    static std::unique_ptr<SampleTimer> Create(uint32_t rateHz);
    virtual ~SampleTimer() = default;

    // Blocks until the next grid point after now; ticks missed by a long cycle are skipped,
    // never made up.
    virtual void WaitForNextTick() = 0;
    // Waits as WaitForNextTick, but `nanoseconds` at most; true when the tick came.
    virtual bool WaitForNextTickAtMost(uint64_t nanoseconds) = 0;
    // The grid point the last wait that came to its tick ended at (the creation, before the
    // first): when the pass that follows was due, however late it gets a CPU.
    virtual std::chrono::steady_clock::time_point GetLastTick() const = 0;
};

}  // namespace kesh
