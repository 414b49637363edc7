#pragma once

#include <compare>
#include <cstdint>
#include <limits>

namespace kesh {

namespace detail {
// Monotonic clock reading in nanoseconds, taken once when this deliverable was loaded and
// never written again.
extern int64_t applicationLoadTime;
int64_t ReadMonotonicClock();
}  // namespace detail

// A signed count of nanoseconds: a duration, or an instant counted from the load of the
// deliverable that measured it. Instants of different deliverables don't compare.
// Float views go through single precision; integer views truncate toward zero.
class Time {
public:
    constexpr Time() = default;
    constexpr explicit Time(int64_t count) : nanoseconds(count) {}

    static constexpr Time Zero() { return Time(0); }
    static constexpr Time OneSecond() { return Time(1'000'000'000); }
    static constexpr Time Min() { return Time(std::numeric_limits<int64_t>::min()); }
    static constexpr Time Max() { return Time(std::numeric_limits<int64_t>::max()); }

    // Monotonic, never decreasing; one clock read, no lock, no allocation.
    static Time Now() { return Time(detail::ReadMonotonicClock() - detail::applicationLoadTime); }

    // Multiplications wrap in 64-bit two's complement, as the count does.
    static constexpr Time FromSeconds(int64_t seconds) { return Time(Wrap(seconds, 1'000'000'000)); }
    static constexpr Time FromMillis(int64_t millis) { return Time(Wrap(millis, 1'000'000)); }
    static constexpr Time FromMicros(int64_t micros) { return Time(Wrap(micros, 1'000)); }
    static constexpr Time FromNanos(int64_t nanos) { return Time(nanos); }

    constexpr int64_t GetSeconds() const { return nanoseconds / 1'000'000'000; }
    constexpr int64_t GetMillis() const { return nanoseconds / 1'000'000; }
    constexpr int64_t GetMicros() const { return nanoseconds / 1'000; }
    constexpr int64_t GetNanos() const { return nanoseconds; }
    float GetSecondsf() const { return static_cast<float>(nanoseconds) * 1e-9f; }
    float GetMillisf() const { return static_cast<float>(nanoseconds) * 1e-6f; }
    float GetMicrosf() const { return static_cast<float>(nanoseconds) * 1e-3f; }
    float GetNanosf() const { return static_cast<float>(nanoseconds); }
    // Whole seconds, truncated toward zero.
    constexpr Time FlooredToSecond() const { return FromSeconds(GetSeconds()); }

    constexpr Time operator-() const { return Time(-nanoseconds); }
    constexpr Time operator+(Time other) const { return Time(nanoseconds + other.nanoseconds); }
    constexpr Time operator-(Time other) const { return Time(nanoseconds - other.nanoseconds); }
    constexpr Time& operator+=(Time other) { nanoseconds += other.nanoseconds; return *this; }
    constexpr Time& operator-=(Time other) { nanoseconds -= other.nanoseconds; return *this; }
    Time& operator*=(float factor) {
        nanoseconds = static_cast<int64_t>(static_cast<float>(nanoseconds) * factor);
        return *this;
    }
    Time& operator/=(float divisor) {
        nanoseconds = static_cast<int64_t>(static_cast<float>(nanoseconds) / divisor);
        return *this;
    }
    // Remainder with the sign of the dividend; a zero divisor leaves the value as it is.
    constexpr Time& operator%=(Time divisor) {
        if (divisor.nanoseconds != 0)
            nanoseconds %= divisor.nanoseconds;
        return *this;
    }

    constexpr auto operator<=>(Time const& other) const = default;

private:
    static constexpr int64_t Wrap(int64_t value, int64_t factor) {
        return static_cast<int64_t>(static_cast<uint64_t>(value) * static_cast<uint64_t>(factor));
    }

    int64_t nanoseconds = 0;
};

// The ratio of two times, divided in double precision.
inline float operator/(Time dividend, Time divisor) {
    return static_cast<float>(static_cast<double>(dividend.GetNanos()) / static_cast<double>(divisor.GetNanos()));
}

constexpr Time operator%(Time dividend, Time divisor) {
    return dividend %= divisor;
}

}  // namespace kesh
