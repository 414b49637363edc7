#include "VeApi/Internal/EventClock.h"

#include <algorithm>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kesh {
namespace {

// The span of the first line's two pairs.
constexpr Time kFirstLineSpan = Time::FromMicros(200);
// A pair whose steady-clock readings lie further apart than this was held up (the thread lost
// its processor between them): its midpoint says too little.
constexpr Time kMaxPairWidth = Time::FromMicros(1);
constexpr int kPairTries = 5;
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
    Pair first;
    Pair second;
    if (!MeasurePair(first))
        return;
    while (Time::Now() - first.nanos < kFirstLineSpan) {
    }
    if (!MeasurePair(second) || second.ticks <= first.ticks || second.nanos <= first.nanos)
        return;
    uint64_t const nanosPerTick =
        (static_cast<unsigned __int128>((second.nanos - first.nanos).GetNanos()) << kFractionBits) /
        (second.ticks - first.ticks);
    if (nanosPerTick == 0)
        return;
    uint64_t const intervalTicks =
        (static_cast<unsigned __int128>(interval.GetNanos()) << kFractionBits) / nanosPerTick;
    lastPair = second;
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
            (static_cast<unsigned __int128>(kFirstCalibrationInterval.GetNanos()) << kFractionBits) / nanosPerTick;
        Publish(baseTicks, baseNanos, nanosPerTick, std::max(ticks, pair.ticks) + retryTicks);
        calibrating.store(false, std::memory_order_release);
        return;
    }
    // The steady clock's rate since the previous pair, in nanoseconds per tick.
    uint64_t const rate = (static_cast<unsigned __int128>((pair.nanos - lastPair.nanos).GetNanos()) << kFractionBits) /
                          (pair.ticks - lastPair.ticks);
    interval = std::min(Time(interval.GetNanos() * 2), kMaxCalibrationInterval);
    uint64_t const intervalTicks =
        (static_cast<unsigned __int128>(interval.GetNanos()) << kFractionBits) / std::max<uint64_t>(rate, 1);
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
        slope = static_cast<uint64_t>((static_cast<unsigned __int128>((target - startNanos).GetNanos()) << kFractionBits) /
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

void EventClock::Publish(uint64_t baseTicks, Time baseNanos, uint64_t nanosPerTick, uint64_t dueTicks) {
    // The line written here was the one in use before the latch last moved: a reader still on
    // it sees the latch moved once it sees any of these stores, and reads again.
    std::atomic_thread_fence(std::memory_order_release);
    uint32_t const next = latch.load(std::memory_order_relaxed) + 1;
    Line& line = lines[next & 1];
    line.baseTicks.store(baseTicks, std::memory_order_relaxed);
    line.baseNanos.store(baseNanos.GetNanos(), std::memory_order_relaxed);
    line.nanosPerTick.store(nanosPerTick, std::memory_order_relaxed);
    line.dueTicks.store(dueTicks, std::memory_order_relaxed);
    latch.store(next, std::memory_order_release);
}

}  // namespace kesh
