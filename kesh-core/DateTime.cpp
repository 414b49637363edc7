#include "kesh-core/DateTime.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-core/String.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/time.h>
#include <type_traits>

namespace kesh {

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar; the month
// may lie outside 1 to 12 and the day outside the month.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
    // Bring the month into 1..12, carrying whole years.
    int64_t const monthIndex = month - 1;
    int64_t const carriedYears = monthIndex >= 0 ? monthIndex / 12 : (monthIndex - 11) / 12;
    year += carriedYears;
    month = monthIndex - carriedYears * 12 + 1;
    // Count years from March so that the leap day is the last day of the year.
    year -= month <= 2 ? 1 : 0;
    int64_t const era = (year >= 0 ? year : year - 399) / 400;
    int64_t const yearOfEra = year - era * 400;
    int64_t const dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    int64_t const dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

int64_t MillisecondsSinceEpoch(DateTime const& time) {
    int64_t const days = DaysFromCivil(time.year, time.month, time.day);
    int64_t const seconds = days * 86'400 + time.hour * 3'600 + time.minute * 60 + time.second;
    return seconds * 1'000 + time.millisecond;
}

}  // namespace

DateTime DateTime::UTCNow() {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::optional<DateTime> const result = FromUnixTime(now.tv_sec, static_cast<uint16_t>(now.tv_usec / 1000));
    if (result)
        return *result;
    // The warning carries the unknown time: asking the clock again would fail again.
    Logger& logger = Logger::Instance();
    if (logger.IsEnabled(LogLevel::Warning))
        logger.Print(LogMessage(DateTime(), LogLevel::Warning, "UTCNow: Failed getting current UTC time."));
    return DateTime();
}

std::optional<DateTime> DateTime::FromUnixTime(int64_t seconds, uint16_t millisecond) {
    std::time_t const time = static_cast<std::time_t>(seconds);
    std::tm fields{};
    if (gmtime_r(&time, &fields) == nullptr)
        return std::nullopt;
    DateTime result;
    result.year = static_cast<uint16_t>(fields.tm_year + 1900);
    result.month = static_cast<uint8_t>(fields.tm_mon + 1);
    result.day = static_cast<uint8_t>(fields.tm_mday);
    result.hour = static_cast<uint8_t>(fields.tm_hour);
    result.minute = static_cast<uint8_t>(fields.tm_min);
    result.second = static_cast<uint8_t>(fields.tm_sec);
    result.millisecond = millisecond;
    return result;
}

DateTime DateTime::FromString(String const& text, String const& format) {
    // The number at the places of `letter` in the format, or nothing when it has none.
    auto readField = [&](char32_t letter, auto& field) {
        String const letterText(letter, 1);
        size_t const start = format.FindFirst(letterText);
        if (start == String::kNotFound)
            return;
        String const piece = text.SubString(start, format.CountChars(letter));
        // As atoi reads, without its undefined overflow: strtol saturates instead.
        long const value = std::strtol(piece.GetCString(), nullptr, 10);
        field = static_cast<std::remove_reference_t<decltype(field)>>(static_cast<unsigned long>(value));
    };
    DateTime result;
    readField(U'y', result.year);
    readField(U'm', result.month);
    readField(U'd', result.day);
    readField(U'H', result.hour);
    readField(U'M', result.minute);
    readField(U'S', result.second);
    return result;
}

String DateTime::ToString() const {
    char text[64];
    int const length = std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", unsigned{year},
        unsigned{month}, unsigned{day}, unsigned{hour}, unsigned{minute}, unsigned{second}, unsigned{millisecond});
    return String(text, static_cast<size_t>(length));
}

int64_t DateTime::Compare(DateTime const& other) const {
    return MillisecondsSinceEpoch(other) - MillisecondsSinceEpoch(*this);
}

}  // namespace kesh
