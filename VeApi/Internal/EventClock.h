#pragma once

#include "kesh-core/Time.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace kesh {

// The counter's conversion multiplies 64 by 64 bits.
__extension__ using EventClockInt128 = __int128;
__extension__ using EventClockUint128 = unsigned __int128;

// The clock of the library's time stamps: nanoseconds of the steady clock since the load, the
// instants Time::Now gives, read from the processor's time-stamp counter where that counter is
// invariant (one rate in every power state, the same on every core). A counter read costs
// less than half of a steady-clock read, and the library takes two for every activity.
//
// The counter's ticks become nanoseconds by a line through a recent pair of readings of both
// clocks. Whichever thread reads the clock once the line is due is the one that measures a
// new pair (after 1 ms at first, then at doubling intervals up to kMaxCalibrationInterval)
// and continues the line from where it stands, with the slope that meets the steady clock at
// the next measurement: the readings never step back, and they follow the steady clock within
// a fraction of a microsecond while the system slews it. Elsewhere every reading is the
// steady clock's.
//
// Any thread. Now's readings on different threads keep the order in which the threads took
// them: a counter read waits for the loads before it, so a reading taken after seeing another
// thread's reading is never the smaller.
class EventClock {
public:
    static constexpr Time kFirstCalibrationInterval = Time::FromMillis(1);
    static constexpr Time kMaxCalibrationInterval = Time::FromMillis(64);

    // On the counter when `useCounter` and the processor has an invariant one; else on the
    // steady clock, also when no pair of readings could be taken without a pause. The first
    // line comes from readings 1 ms apart, taken here.
    explicit EventClock(bool useCounter);
    EventClock(EventClock const&) = delete;
    EventClock& operator=(EventClock const&) = delete;

    // The process's clock, on the counter where the processor allows: the one the library
    // stamps its events with.
    static EventClock& Get() { return processClock; }
    // Whether the processor reports an invariant time-stamp counter.
    static bool HasInvariantCounter();

    bool UsesCounter() const { return usesCounter; }

    // Around fork(), on the forking thread: no calibration is half done when the process is
    // copied, so the child, which has no other thread to finish one, calibrates on.
    void LockForFork();
    void UnlockAfterFork();

    Time Now() { return Read<true>(); }
    // As Now, but in the calling thread's order only: the counter is read without waiting for
    // the loads before it, where the fence and what waited on it were half of an activity's
    // cost with no output. Readings of one thread never
    // step back, even across a new line, whichever cores it runs on; a reading on another
    // thread that saw this one may be a few nanoseconds smaller. For time stamps that no
    // other thread's records are ordered by: an activity's start, read before any lock, and
    // its stop.
    Time NowInThreadOrder() { return Read<false>(); }

private:
    template <bool ordered>
    Time Read() {
#if defined(__x86_64__)
        if (usesCounter) [[likely]] {
            for (;;) {
                uint32_t const version = latch.load(std::memory_order_acquire);
                Line const& line = lines[version & 1];
                // Acquire: the latch is looked at again after these, and a writer that moved
                // on twice meanwhile may have rewritten the line.
                uint64_t const baseTicks = line.baseTicks.load(std::memory_order_acquire);
                int64_t const baseNanos = line.baseNanos.load(std::memory_order_acquire);
                uint64_t const nanosPerTick = line.nanosPerTick.load(std::memory_order_acquire);
                uint64_t const due = line.dueTicks.load(std::memory_order_acquire);
                uint64_t ticks = ordered ? ReadCounter() : __rdtsc();
                if (latch.load(std::memory_order_relaxed) != version) [[unlikely]]
                    continue;
                // Read early, the counter may lie before the beginning of a line published
                // after this thread's last reading. Taken as that beginning, where the line
                // meets or passes the one before, the reading never comes out behind the last.
                if (!ordered)
                    ticks = std::max(ticks, baseTicks);
                Time const now(Convert(ticks, baseTicks, baseNanos, nanosPerTick));
                if (ticks >= due) [[unlikely]]
                    Calibrate(ticks);
                return now;
            }
        }
#endif
        return Time::Now();
    }

    // nanoseconds = baseNanos + (ticks - baseTicks) × nanosPerTick / 2^kFractionBits
    static constexpr int kFractionBits = 32;
    struct alignas(64) Line {
        std::atomic<uint64_t> baseTicks{0};
        std::atomic<int64_t> baseNanos{0};
        std::atomic<uint64_t> nanosPerTick{0};
        // The next measurement is taken by the first reading at or past this tick.
        std::atomic<uint64_t> dueTicks{0};
    };
    // A pair of readings taken together.
    struct Pair {
        uint64_t ticks = 0;
        Time nanos;
    };

    static int64_t Convert(uint64_t ticks, uint64_t baseTicks, int64_t baseNanos, uint64_t nanosPerTick) {
        // Signed: a core may read a tick a little before a line that another core began.
        auto const elapsed = static_cast<EventClockInt128>(static_cast<int64_t>(ticks - baseTicks));
        return baseNanos + static_cast<int64_t>(elapsed * static_cast<EventClockInt128>(nanosPerTick) >> kFractionBits);
    }
#if defined(__x86_64__)
    static uint64_t ReadCounter() {
        // Not before the loads ahead of it: the counter is read after this thread saw what
        // other threads wrote, and so after their readings.
        _mm_lfence();
        return __rdtsc();
    }
#endif
    // A pair taken with no pause in between, the tightest of a few tries; empty when the
    // thread was held up in each.
    static bool MeasurePair(Pair& pair);
    // Out of line, rare: measures a new pair and continues the line with a new slope. One
    // thread at a time; the others go on with the current line meanwhile.
    void Calibrate(uint64_t ticks);
    void Publish(uint64_t baseTicks, Time baseNanos, uint64_t nanosPerTick, uint64_t dueTicks);

    static EventClock processClock;

    bool usesCounter = false;
    // Odd and even versions use lines[1] and lines[0]: a writer fills the one not in use,
    // then moves the latch on.
    std::atomic<uint32_t> latch{0};
    Line lines[2];
    // Writer side, under calibrating: the last pair, and the pairs the rate is measured from
    // and will be next.
    std::atomic<bool> calibrating{false};
    Pair lastPair;
    Pair rateFrom;
    Pair nextRateFrom;
    Time interval = kFirstCalibrationInterval;
};

}  // namespace kesh
