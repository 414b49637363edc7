#pragma once

#include <cstdint>
#include <optional>

namespace kesh {

class String;

// A calendar time in UTC, to the millisecond. The default value (year 0, 1 January,
// midnight) means that no time is known. A plain value; any thread.
class DateTime {
public:
    // The wall clock now; the default value, after one warning, when the clock can't be
    // broken down into calendar fields.
    static DateTime UTCNow();
    // Seconds since the Unix epoch broken down into UTC fields; empty when the system can't.
    static std::optional<DateTime> FromUnixTime(int64_t seconds, uint16_t millisecond);
    // Reads the fields at the places that `format` marks with y, m, d, H, M and S (as many
    // characters as the letter occurs). Nothing is validated: a piece without digits reads 0
    // and out-of-range numbers are kept, truncated to the field's width. Milliseconds stay 0.
    static DateTime FromString(String const& text, String const& format);

    // Fixed width: 2024-03-05T07:08:09.012Z. Wider values are written in full.
    String ToString() const;
    // Milliseconds from this time to `other`, positive when `other` is later, counted on the
    // proleptic Gregorian calendar. Months outside 1 to 12 roll over into the adjacent years.
    int64_t Compare(DateTime const& other) const;

    bool operator==(DateTime const& other) const = default;

    uint16_t year = 0;
    uint8_t month = 1;
    uint8_t day = 1;
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint16_t millisecond = 0;
};

}  // namespace kesh
