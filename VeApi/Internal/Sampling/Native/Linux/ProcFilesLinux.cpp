/*
 * Reads and parses text files of /proc, and converts clock values to microseconds. ReadProcFile
 * takes a file whole, and ReadProcStat and ReadTracerID parse what it returns; ThreadProcFile
 * instead keeps one file of a thread open to be read repeatedly. What can't be read or parsed
 * comes back as an empty optional, an empty list or zero bytes.
 */
#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace kesh {

std::optional<std::string> ReadProcFile(std::string const& path) {
    int const fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    // Read until the end, as /proc files generally report no size up front. An error midway drops
    // the text so far: a caller gets all of it or none.
    for (;;) {
        ssize_t const count = read(fd, buffer, sizeof(buffer));
        if (count < 0) {
            close(fd);
            return std::nullopt;
        }
        if (count == 0)
            break;
        text.append(buffer, static_cast<size_t>(count));
    }
    close(fd);
    return text;
}

ThreadProcFile::ThreadProcFile(uint64_t processID, uint64_t threadID, char const* name) {
    // Two numbers of up to 20 digits and 13 fixed characters leave room for a name of 42; snprintf
    // would cut a longer one.
    char path[96];
    std::snprintf(path, sizeof(path), "/proc/%" PRIu64 "/task/%" PRIu64 "/%s", processID, threadID, name);
    fd = open(path, O_RDONLY | O_CLOEXEC);
}

ThreadProcFile::~ThreadProcFile() {
    if (fd >= 0)
        close(fd);
}

// The source is left with -1, so that only one object closes the descriptor.
ThreadProcFile::ThreadProcFile(ThreadProcFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

ThreadProcFile& ThreadProcFile::operator=(ThreadProcFile&& other) noexcept {
    if (this != &other) {
        if (fd >= 0)
            close(fd);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

size_t ThreadProcFile::Read(char* text, size_t size) const {
    if (fd < 0)
        return 0;
    // Reading at offset 0 leaves the file position alone, so each call starts from the beginning
    // again. The text gets no terminating null and is cut at `size`; 0 stands for a failed open, a
    // failed read and an empty file alike.
    ssize_t const count = pread(fd, text, size, 0);
    return count > 0 ? static_cast<size_t>(count) : 0;
}

std::vector<uint64_t> ListNumberedEntries(std::string const& folder) {
    std::vector<uint64_t> numbers;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return numbers;
    while (dirent const* entry = readdir(dir)) {
        char const* name = entry->d_name;
        char const* nameEnd = name + std::char_traits<char>::length(name);
        uint64_t number = 0;
        auto [end, error] = std::from_chars(name, nameEnd, number);
        // The whole name must be a number that fits: "1234" is taken, while "12ab" stops at the
        // 'a' and "self" doesn't parse.
        if (error == std::errc() && end == nameEnd && end != name)
            numbers.push_back(number);
    }
    closedir(dir);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

std::optional<ProcStat> ParseProcStat(std::string const& text) {
    size_t const open = text.find('(');
    // The name may itself hold spaces and parentheses, so it ends at the last one: "7 (a) b) S 1"
    // gives "a) b".
    size_t const close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    ProcStat stat;
    stat.name = text.substr(open + 1, close - open - 1);

    // Fields from the state on, counted from 3 as in proc(5): state (3), flags (9),
    // utime (14), stime (15).
    char const* cursor = text.data() + close + 1;
    char const* const end = text.data() + text.size();
    // Indexed by field number, so the slots below 4 stay unused.
    uint64_t values[16] = {};
    for (int field = 3; field <= 15; ++field) {
        while (cursor < end && *cursor == ' ')
            ++cursor;
        if (cursor >= end)
            return std::nullopt;
        if (field == 3) {
            stat.state = *cursor++;
            continue;
        }
        int64_t value = 0;  // some fields (tty, pgid) may be negative
        auto [next, error] = std::from_chars(cursor, end, value);
        if (error != std::errc())
            return std::nullopt;
        // A negative value wraps around here, which doesn't matter for the fields that are only
        // stepped over.
        values[field] = static_cast<uint64_t>(value);
        cursor = next;
    }
    stat.flags = values[9];
    stat.userTicks = values[14];
    stat.systemTicks = values[15];
    return stat;
}

std::optional<ProcStat> ReadProcStat(std::string const& path) {
    std::optional<std::string> text = ReadProcFile(path);
    if (!text)
        return std::nullopt;
    return ParseProcStat(*text);
}

std::optional<uint64_t> ReadTracerID(std::string const& statusPath) {
    std::optional<std::string> const text = ReadProcFile(statusPath);
    if (!text)
        return std::nullopt;
    // The newline ties the key to the start of a line, so the same text inside a line doesn't
    // match.
    constexpr std::string_view kKey = "\nTracerPid:";
    size_t position = text->find(kKey);
    if (position == std::string::npos)
        return std::nullopt;
    position += kKey.size();
    while (position < text->size() && ((*text)[position] == '\t' || (*text)[position] == ' '))
        ++position;
    uint64_t tracer = 0;
    auto const [end, error] = std::from_chars(text->data() + position, text->data() + text->size(), tracer);
    if (error != std::errc())
        return std::nullopt;
    return tracer;
}

uint64_t ClockTicksToMicros(uint64_t ticks) {
    static uint64_t const ticksPerSecond = [] {
        long const value = sysconf(_SC_CLK_TCK);
        return value > 0 ? static_cast<uint64_t>(value) : 100u;
    }();
    // Multiplied first to keep the fraction: at 100 ticks a second, 7 ticks give 70000, where
    // dividing first would give 0.
    return ticks * 1'000'000 / ticksPerSecond;
}

uint64_t MonotonicMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Part microseconds are dropped: 2 s and 1999 ns give 2000001. The clock's start is arbitrary,
    // so only differences mean anything.
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1'000;
}

}  // namespace kesh
