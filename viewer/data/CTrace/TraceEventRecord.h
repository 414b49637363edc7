#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kesh {

// Times of an imported trace are read from microseconds into nanoseconds, within this bound
// either side of 0: any difference of two of them still fits a signed 64-bit integer. A time
// beyond it counts as missing.
inline constexpr int64_t kMaxTraceMicros = std::numeric_limits<int64_t>::max() / 2000;
inline constexpr int64_t kMaxTraceNanos = kMaxTraceMicros * 1000;
// A missing "ts" reads as -1 microseconds, and a "ts" of -1 counts as missing.
inline constexpr int64_t kMissingTraceTime = -1000;

// One event of a trace file as the import keeps it. Texts are numbers in the import's
// TraceStrings and the thread a number in its TraceThreads, so a record is small and fixed
// in size: a large trace is held as a few bytes per event, not as its text. Members that
// only some phases have share their place.
struct TraceEventRecord {
    // Phases that reading gives an element besides its own character.
    static constexpr char kNoValidPhase = '\0';      // absent, empty or longer than one character
    static constexpr char kOtherCharacter = '\x7F';  // one character that is no phase the import knows

    int64_t ts;  // nanoseconds; kMissingTraceTime when missing; relative to the time base once rebased
    union {
        int64_t dur;  // "X" (also a paired "B"): nanoseconds
        int64_t id;   // "C", "s", "f": "id"; "M": the args' "sort_index"
    };
    uint32_t thread;  // the (pid, tid) pair, in TraceThreads
    uint32_t name;    // "name", in TraceStrings; 0 for the empty text
    union {
        uint32_t colour;  // "X": of "cname"; 0 without one
        uint32_t text;    // "s", "f": "cat"; "M": the args' "name"
        float value;      // "C": the value of its series, "value" or another member of the args
    };
    char ph;  // "B" becomes "X" and "i" becomes "I" once read

    // The duration the ordering sees: every record but a complete event has none.
    int64_t GetSortDuration() const { return ph == 'X' ? dur : 0; }
};
static_assert(sizeof(TraceEventRecord) == 32, "a record stays small: large traces hold millions");

// The distinct texts of one import, each stored once and numbered from 1 in order of first
// use; 0 is the empty text. Texts are taken up to their first zero byte, as every text of
// the trace is read.
class TraceStrings {
public:
    uint32_t Intern(std::string_view text) {
        text = text.substr(0, text.find('\0'));
        if (text.empty())
            return 0;
        // Most events repeat a few names: a slot chosen by the text's length and ends remembers
        // the last one seen there, which spares hashing the whole text.
        uint32_t& recent = recentNumbers[(text.size() * 31 + static_cast<unsigned char>(text.front()) * 7 +
                                          static_cast<unsigned char>(text.back())) % recentNumbers.size()];
        if (recent != 0 && texts[recent] == text)
            return recent;
        auto const found = numbers.find(text);
        if (found != numbers.end()) {
            recent = found->second;
            return recent;
        }
        std::string_view const stored = storage.emplace_back(text);
        uint32_t const number = static_cast<uint32_t>(texts.size());
        texts.push_back(stored);
        numbers.emplace(stored, number);
        recent = number;
        return number;
    }
    std::string_view Get(uint32_t number) const { return texts[number]; }
    // Texts numbered so far, the empty one included.
    size_t GetCount() const { return texts.size(); }
    // Zero-terminated.
    char const* GetCString(uint32_t number) const { return texts[number].data(); }

private:
    // A deque never moves its elements: the views into them stay valid. Each text ends with
    // its string's zero byte.
    std::deque<std::string> storage;
    std::vector<std::string_view> texts{std::string_view("", 0)};
    std::unordered_map<std::string_view, uint32_t> numbers;
    std::array<uint32_t, 256> recentNumbers{};  // 0: none
};

// The threads of one import, each a (pid, tid) pair (-1 for a missing member), numbered in
// order of first use. After Sort, the numbers follow the pairs' order.
class TraceThreads {
public:
    struct Thread {
        int64_t pid;
        int64_t tid;
        auto operator<=>(Thread const&) const = default;
    };

    uint32_t Find(int64_t pid, int64_t tid) {
        // Consecutive events mostly come from one thread.
        if (lastNumber < threads.size() && threads[lastNumber] == Thread{pid, tid})
            return lastNumber;
        auto const [found, added] = numbers.try_emplace(Thread{pid, tid}, static_cast<uint32_t>(threads.size()));
        if (added)
            threads.push_back({pid, tid});
        lastNumber = found->second;
        return lastNumber;
    }
    Thread const& Get(uint32_t number) const { return threads[number]; }
    size_t GetCount() const { return threads.size(); }

    // Renumbers the threads in ascending (pid, tid) order; returns the new number of each
    // old one.
    std::vector<uint32_t> Sort() {
        std::vector<uint32_t> order(threads.size());
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(), [this](uint32_t a, uint32_t b) { return threads[a] < threads[b]; });
        std::vector<uint32_t> renumbered(threads.size());
        std::vector<Thread> sorted(threads.size());
        numbers.clear();
        for (uint32_t number = 0; number < order.size(); ++number) {
            renumbered[order[number]] = number;
            sorted[number] = threads[order[number]];
            numbers.emplace(sorted[number], number);
        }
        threads.swap(sorted);
        lastNumber = std::numeric_limits<uint32_t>::max();
        return renumbered;
    }

private:
    struct Hash {
        size_t operator()(Thread const& thread) const {
            return std::hash<int64_t>()(thread.pid) * 0x9E3779B97F4A7C15ull ^ std::hash<int64_t>()(thread.tid);
        }
    };
    std::vector<Thread> threads;
    std::unordered_map<Thread, uint32_t, Hash> numbers;
    uint32_t lastNumber = std::numeric_limits<uint32_t>::max();
};

}  // namespace kesh
