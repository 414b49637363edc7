#pragma once

#include "kesh-core/DateTime.h"
#include "kesh-core/IO/File.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string_view>

namespace kesh::test {

// A whole second, so that the file's time and a DateTime with milliseconds can be set apart by
// exactly 1 or 2 ms.
constexpr int64_t kFileTime = 1700000000;

// Writes the bytes as the file's whole content; false when that fails.
inline bool WriteTestFile(File const& file, std::string_view bytes) {
    return file.ReplaceContents(bytes.data(), bytes.size());
}

// Sets the file's modification time to `seconds` and `milliseconds` since the Unix epoch;
// false when that fails.
inline bool SetModificationTime(File const& file, int64_t seconds, int milliseconds = 0) {
    long const nanoseconds = milliseconds * 1'000'000L;
    timespec const times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    return utimensat(AT_FDCWD, file.GetSTDPath().c_str(), times, 0) == 0;
}

// The calendar time `seconds` since the Unix epoch plus `milliseconds` (negative goes back).
inline DateTime TimeAt(int64_t seconds, int milliseconds) {
    int64_t const total = seconds * 1000 + milliseconds;
    int64_t const wholeSeconds = total >= 0 ? total / 1000 : (total - 999) / 1000;
    return *DateTime::FromUnixTime(wholeSeconds, static_cast<uint16_t>(total - wholeSeconds * 1000));
}

}  // namespace kesh::test
