/*
 * Checks the calendar type against fixed dates: its text form, its parser driven by a format, its
 * differences in milliseconds and its conversion from Unix time. The helper fills in fields by
 * hand, so expected values don't depend on the code under test. The clock test turns the current
 * time back into milliseconds through Compare, so it can only be trusted while the difference test
 * passes.
 */
#include "kesh-core/DateTime.h"
#include "kesh-core/String.h"

#include <gtest/gtest.h>

#include <chrono>

#include <ctime>

namespace kesh {
namespace {

// Sets the fields without a range check, which lets the cases use month 0, month 13 or second 60.
DateTime Make(uint16_t year, uint8_t month, uint8_t day, uint8_t hour = 0, uint8_t minute = 0, uint8_t second = 0,
    uint16_t millisecond = 0) {
    DateTime time;
    time.year = year;
    time.month = month;
    time.day = day;
    time.hour = hour;
    time.minute = minute;
    time.second = second;
    time.millisecond = millisecond;
    return time;
}

TEST(DateTimeTest, ToStringPadsEveryField) {
    // The widths are minimums: a year of five digits is printed whole. A default time is the first
    // day of the first month of year 0.
    struct Case { DateTime time; char const* text; };
    Case const cases[] = {
        {Make(2024, 3, 5, 7, 8, 9, 12), "2024-03-05T07:08:09.012Z"},
        {DateTime(), "0000-01-01T00:00:00.000Z"},
        {Make(1999, 12, 31, 23, 59, 60, 5), "1999-12-31T23:59:60.005Z"},
        {Make(12345, 1, 1), "12345-01-01T00:00:00.000Z"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.time.ToString(), c.text);
    }
}

TEST(DateTimeTest, FromStringReadsTheMarkedPlaces) {
    // A letter marks the place in the text where its field's digits stand: small "mm" is the
    // month, capital "MM" the minute. Fields without a letter keep their defaults. A number ends
    // at the first character that isn't a digit, so "20x4" gives 20, and a value too big for its
    // field wraps: 700 as a day becomes 700 - 512 = 188.
    struct Case { char const* text; char const* format; DateTime expected; };
    Case const cases[] = {
        {"2024-03-05T07:08:09.012Z", "yyyy-mm-ddTHH:MM:SS", Make(2024, 3, 5, 7, 8, 9)},
        {"2024-03-05", "yyyy-mm-dd", Make(2024, 3, 5)},
        {"anything", "", DateTime()},
        // Places at or past the end of the text read 0, even for month and day.
        {"2024", "yyyy-mm-dd", Make(2024, 0, 0)},
        // Only the letters' places count; other characters merely shift them.
        {"xx2024/13", "__yyyy_mm", Make(2024, 13, 1)},
        {"20x4-03", "yyyy-mm", Make(20, 3, 1)},
        {" -5", "yyy", Make(static_cast<uint16_t>(-5), 1, 1)},
        {"700", "ddd", Make(0, 1, static_cast<uint8_t>(700))},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(String(c.text) + " / " + c.format);
        EXPECT_EQ(DateTime::FromString(c.text, c.format), c.expected);
    }
}

TEST(DateTimeTest, CompareCountsTrueCalendarDifferences) {
    // The result is the argument's time minus the object's own, so it is positive when the
    // argument is later.
    struct Case { DateTime from; DateTime to; int64_t millis; };
    int64_t const kDay = 86'400'000;
    Case const cases[] = {
        {Make(2023, 12, 31), Make(2024, 1, 1), kDay},
        {Make(2023, 12, 31, 23, 59, 59), Make(2024, 1, 1), 1000},
        {Make(2024, 2, 29), Make(2024, 3, 1), kDay},
        {Make(2024, 2, 28), Make(2024, 3, 1), 2 * kDay},
        {Make(2023, 2, 28), Make(2023, 3, 1), kDay},
        {Make(2100, 2, 28), Make(2100, 3, 1), kDay},  // not a leap year
        {Make(2000, 2, 28), Make(2000, 3, 1), 2 * kDay},
        {Make(2023, 1, 1), Make(2024, 1, 1), 365 * kDay},
        {Make(2024, 1, 1), Make(2025, 1, 1), 366 * kDay},
        {Make(2024, 5, 6, 1, 2, 3, 4), Make(2024, 5, 6, 1, 2, 3, 999), 995},
        {Make(1970, 1, 1), Make(2024, 3, 5, 7, 8, 9, 12), 1'709'622'489'012},
        // A month past December rolls into the next year.
        {Make(2024, 12, 1), Make(2024, 13, 1), 31 * kDay},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.from.ToString().GetStdString() + " -> " + c.to.ToString().GetStdString());
        EXPECT_EQ(c.from.Compare(c.to), c.millis);
        // Swapping the two sides must only flip the sign.
        EXPECT_EQ(c.to.Compare(c.from), -c.millis);
        EXPECT_EQ(c.from.Compare(c.from), 0);
    }
}

TEST(DateTimeTest, FromUnixTimeBreaksDownInUTC) {
    // The result is optional, and comparing an empty one with a date fails the check, so no
    // separate test for a value is needed.
    EXPECT_EQ(DateTime::FromUnixTime(0, 0), Make(1970, 1, 1));
    EXPECT_EQ(DateTime::FromUnixTime(1'709'622'489, 12), Make(2024, 3, 5, 7, 8, 9, 12));
    // 951'782'400 is 11016 whole days, which ends on the leap day of a century year divisible by
    // 400.
    EXPECT_EQ(DateTime::FromUnixTime(951'782'400, 0), Make(2000, 2, 29));
    // A year beyond what the system can break down.
    EXPECT_EQ(DateTime::FromUnixTime(INT64_MAX, 0), std::nullopt);
}

TEST(DateTimeTest, UTCNowAgreesWithTheSystemClock) {
    // The system clock itself, in milliseconds: std::time reads Linux's coarse clock, which
    // can lag the precise one by a few milliseconds across a second's edge.
    auto const unixMilliseconds = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The two clock readings enclose the call, so the check needs no tolerance.
    int64_t const before = unixMilliseconds();
    DateTime const now = DateTime::UTCNow();
    int64_t const after = unixMilliseconds();
    int64_t const sinceEpoch = Make(1970, 1, 1).Compare(now);
    EXPECT_GE(sinceEpoch, before);
    EXPECT_LE(sinceEpoch, after);
    EXPECT_LT(now.millisecond, 1000);
}

}  // namespace
}  // namespace kesh
