#include "VeApi/Internal/EventClock.h"

#include <algorithm>
#include <thread>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kesh {
namespace {

// The span of the first line's two pairs.
constexpr Time kFirstLineSpan = Time::FromMillis(1);
// A pair whose steady-clock readings lie further apart than this was held up (the thread lost
// its processor, or waited for memory, between them): its midpoint says too little. Two
// reads of the steady clock take a third of it on a quiet machine.
constexpr Time kMaxPairWidth = Time::FromNanos(300);
// The rate is measured from a pair at least this old (once the clock is that old), so that
// it follows a slewed steady clock within seconds and is exact to a fraction of a millionth.
constexpr Time kRateSpan = Time::FromSeconds(1);
constexpr int kPairTries = 5;
// Rounds of tries for the first line's pairs before the clock settles for the steady clock.
constexpr int kFirstPairRounds = 100;
// A line's slope stays within this share of the measured rate (2^-10, about 0.1 %), which
// corrects a microsecond in a millisecond and keeps every line steep.
constexpr int kMaxSteeringShift = 10;

}  // namespace

// Built after the load time reading (priority 101), before ordinary static objects, whose
// constructors may already call into the library.
__attribute__((init_priority(102))) EventClock EventClock::processClock(true);

bool EventClock::HasInvariantCounter() {
#if defined(__x86_64__)
    // Leaf 0x80000007, EDX bit 8: the counter is invariant.
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (static_cast<unsigned>(__get_cpuid_max(0x80000000u, nullptr)) < 0x80000007u)
        return false;
    __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx);
    return (edx & (1u << 8)) != 0;
#else
    return false;
#endif
}

EventClock::EventClock(bool useCounter) {
#if defined(__x86_64__)
    if (!useCounter || !HasInvariantCounter())
        return;
    auto const measure = [](Pair& pair) {
        for (int round = 0; round < kFirstPairRounds; ++round) {
            if (MeasurePair(pair))
                return true;
        }
        return false;
    };
    Pair first;
    Pair second;
    if (!measure(first))
        return;
    while (Time::Now() - first.nanos < kFirstLineSpan) {
    }
    if (!measure(second) || second.ticks <= first.ticks || second.nanos <= first.nanos)
        return;
    uint64_t const nanosPerTick =
        (static_cast<EventClockUint128>((second.nanos - first.nanos).GetNanos()) << kFractionBits) /
        (second.ticks - first.ticks);
    if (nanosPerTick == 0)
        return;
    uint64_t const intervalTicks =
        (static_cast<EventClockUint128>(interval.GetNanos()) << kFractionBits) / nanosPerTick;
    lastPair = second;
    rateFrom = first;
    nextRateFrom = second;
    Publish(second.ticks, second.nanos, nanosPerTick, second.ticks + intervalTicks);
    usesCounter = true;
#else
    (void)useCounter;
#endif
}

bool EventClock::MeasurePair(Pair& pair) {
#if defined(__x86_64__)
    Time bestWidth = Time::Max();
    for (int i = 0; i < kPairTries; ++i) {
        Time const before = Time::Now();
        uint64_t const ticks = ReadCounter();
        Time const after = Time::Now();
        Time const width = after - before;
        if (width < bestWidth) {
            bestWidth = width;
            pair.ticks = ticks;
            pair.nanos = before + Time(width.GetNanos() / 2);
        }
    }
    return bestWidth <= kMaxPairWidth;
#else
    (void)pair;
    return false;
#endif
}

void EventClock::Calibrate(uint64_t ticks) {
#if defined(__x86_64__)
    if (calibrating.load(std::memory_order_relaxed) || calibrating.exchange(true, std::memory_order_acquire))
        return;
    Line const& line = lines[latch.load(std::memory_order_relaxed) & 1];
    uint64_t const baseTicks = line.baseTicks.load(std::memory_order_relaxed);
    Time const baseNanos(line.baseNanos.load(std::memory_order_relaxed));
    uint64_t const nanosPerTick = line.nanosPerTick.load(std::memory_order_relaxed);
    if (ticks < line.dueTicks.load(std::memory_order_relaxed)) {
        // Another thread measured while this one waited to: nothing is due.
        calibrating.store(false, std::memory_order_release);
        return;
    }

    Pair pair;
    if (!MeasurePair(pair) || pair.ticks <= lastPair.ticks || pair.nanos <= lastPair.nanos) {
        // Held up: the line runs on and the next reading after a first interval tries again.
        uint64_t const retryTicks =
            (static_cast<EventClockUint128>(kFirstCalibrationInterval.GetNanos()) << kFractionBits) / nanosPerTick;
        Publish(baseTicks, baseNanos, nanosPerTick, std::max(ticks, pair.ticks) + retryTicks);
        calibrating.store(false, std::memory_order_release);
        return;
    }
    // The steady clock's rate over at least the last kRateSpan (or since the start), in
    // nanoseconds per tick: the longer the span, the less a pair's error counts.
    if (pair.nanos - nextRateFrom.nanos >= kRateSpan) {
        rateFrom = nextRateFrom;
        nextRateFrom = pair;
    }
    uint64_t const rate = (static_cast<EventClockUint128>((pair.nanos - rateFrom.nanos).GetNanos()) << kFractionBits) /
                          (pair.ticks - rateFrom.ticks);
    interval = std::min(Time(interval.GetNanos() * 2), kMaxCalibrationInterval);
    uint64_t const intervalTicks =
        (static_cast<EventClockUint128>(interval.GetNanos()) << kFractionBits) / std::max<uint64_t>(rate, 1);
    uint64_t const dueTicks = pair.ticks + intervalTicks;
    // Where the steady clock will be at the next measurement.
    Time const target = pair.nanos + interval;

    // The new line begins where the current one stands now, or at the steady clock when the
    // current one fell behind it (a step forward never breaks the order of readings), and
    // heads for the target.
    uint64_t const startTicks = ReadCounter();
    Time startNanos(Convert(startTicks, baseTicks, baseNanos.GetNanos(), nanosPerTick));
    Time const steadyAtStart(pair.nanos.GetNanos() + Convert(startTicks, pair.ticks, 0, rate));
    startNanos = std::max(startNanos, steadyAtStart);
    uint64_t slope = rate;
    if (dueTicks > startTicks && target > startNanos) {
        slope = static_cast<uint64_t>((static_cast<EventClockUint128>((target - startNanos).GetNanos()) << kFractionBits) /
                                      (dueTicks - startTicks));
    }
    uint64_t const steering = rate >> kMaxSteeringShift;
    slope = std::clamp(slope, rate - steering, rate + steering);
    lastPair = pair;
    Publish(startTicks, startNanos, slope, std::max(dueTicks, startTicks + 1));
    calibrating.store(false, std::memory_order_release);
#else
    (void)ticks;
#endif
}

void EventClock::LockForFork() {
    // A calibration takes microseconds and waits for nothing the forking thread holds.
    while (calibrating.load(std::memory_order_relaxed) || calibrating.exchange(true, std::memory_order_acquire))
        std::this_thread::yield();
}

void EventClock::UnlockAfterFork() {
    calibrating.store(false, std::memory_order_release);
}

void EventClock::Publish(uint64_t baseTicks, Time baseNanos, uint64_t nanosPerTick, uint64_t dueTicks) {
    // The line written here was the one in use before the latch last moved: a reader still on
    // it that sees any of these (released) stores sees the latch moved too, and reads again.
    uint32_t const next = latch.load(std::memory_order_relaxed) + 1;
    Line& line = lines[next & 1];
    line.baseTicks.store(baseTicks, std::memory_order_release);
    line.baseNanos.store(baseNanos.GetNanos(), std::memory_order_release);
    line.nanosPerTick.store(nanosPerTick, std::memory_order_release);
    line.dueTicks.store(dueTicks, std::memory_order_release);
    latch.store(next, std::memory_order_release);
}

}  // namespace kesh
