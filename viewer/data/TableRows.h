#pragma once

#include "kesh-core/Time.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

// The byte layouts of the session cache's table files. Saved sessions carry these files
// unchanged between machines, so every layout here is a file format: little-endian, no
// padding but the reserved bytes named below, pinned by static_asserts.
namespace kesh {

// Every file of the cache grows in whole logical pages of this size, whatever the machine's
// page size, so that files written anywhere have the same sizes.
inline constexpr uint64_t kCachePageSize = 16384;

// The largest file of any kind the cache holds: the string table's offsets are 32-bit, and
// every other table stops growing at the same size, so that the saved-session reader, which
// refuses larger entries as damaged, reads back whatever the store wrote and a save copied.
// A table that would grow past it refuses the row: the session then takes no more data.
inline constexpr uint64_t kMaxTableFileSize = uint64_t{1} << 32;

// What a table file's header and growth look like for one row type.
struct TableLayout {
    char magic[4];
    uint32_t headerSize;   // 16 for a TableHeader, 24 for an OwnedTableHeader
    uint64_t initialSize;  // before rounding up to whole pages
    uint64_t growthStep;   // the most a full file grows by at once
};

struct TableHeader {
    char magic[4];
    uint8_t versionMajor;
    uint8_t versionMinor;
    uint16_t versionMicro;
    uint64_t rowCount;
};
static_assert(sizeof(TableHeader) == 16, "table header layout is a file format");
static_assert(offsetof(TableHeader, versionMajor) == 4 && offsetof(TableHeader, versionMicro) == 6 &&
              offsetof(TableHeader, rowCount) == 8, "table header layout is a file format");

// The header of a table that belongs to one counter or one activity channel.
struct OwnedTableHeader {
    TableHeader table;
    uint16_t ownerID;
    uint8_t reserved[6];
};
static_assert(sizeof(OwnedTableHeader) == 24 && offsetof(OwnedTableHeader, ownerID) == 16,
              "owned table header layout is a file format");

// One counter, in the order the counters were added ("LiveCounters.bin").
struct LiveCounter {
    uint16_t counterID;
    uint16_t reserved0;
    uint32_t colour;  // channel bytes at offsets 4, 5, 6; offset 7 is 0
    uint32_t nameOffset;
    uint32_t reserved1;

    static constexpr TableLayout kLayout{{'V', 'E', 'L', 'C'}, 16, 1040, 512};
};
static_assert(sizeof(LiveCounter) == 16 && offsetof(LiveCounter, colour) == 4 &&
              offsetof(LiveCounter, nameOffset) == 8, "row layout is a file format");

// One activity channel, in the order the channels were added ("LiveActivityChannels.bin").
struct LiveActivityChannel {
    uint16_t channelID;
    uint8_t depth;  // deepest stack level used so far + 1; raised in place
    uint8_t reserved0;
    uint32_t colour;
    uint32_t nameOffset;
    uint32_t reserved1;

    static constexpr TableLayout kLayout{{'V', 'E', 'L', 'A'}, 16, 1040, 512};
};
static_assert(sizeof(LiveActivityChannel) == 16 && offsetof(LiveActivityChannel, depth) == 2 &&
              offsetof(LiveActivityChannel, colour) == 4 && offsetof(LiveActivityChannel, nameOffset) == 8,
              "row layout is a file format");

// One recurring activity; its row index is its ID ("LiveRecurringActivities.bin").
struct LiveRecurringActivity {
    uint32_t recurringID;
    uint8_t colour[3];
    uint8_t reserved0;
    uint32_t nameOffset;
    uint32_t reserved1;

    static constexpr TableLayout kLayout{{'V', 'E', 'L', 'R'}, 16, 4112, 2048};
};
static_assert(sizeof(LiveRecurringActivity) == 16 && offsetof(LiveRecurringActivity, colour) == 4 &&
              offsetof(LiveRecurringActivity, nameOffset) == 8, "row layout is a file format");

// One value of one counter in one bucket ("Counter-<id>.bin").
struct CounterValue {
    int64_t time;  // relative to the bucket's start
    float value;
    uint32_t reserved;

    static constexpr TableLayout kLayout{{'V', 'E', 'C', 'V'}, 24, 984, 8192};
};
static_assert(sizeof(CounterValue) == 16 && offsetof(CounterValue, value) == 8, "row layout is a file format");

// One completed recurring activity, in stop order ("ActivityChannel-<id>.bin").
struct RecurringActivityValue {
    int64_t start;  // absolute
    int64_t duration;
    uint32_t recurringID;
    uint8_t level;
    uint8_t reserved[3];

    static constexpr TableLayout kLayout{{'V', 'E', 'R', 'A'}, 24, 408, 12582912};
};
static_assert(sizeof(RecurringActivityValue) == 24 && offsetof(RecurringActivityValue, duration) == 8 &&
              offsetof(RecurringActivityValue, recurringID) == 16 && offsetof(RecurringActivityValue, level) == 20,
              "row layout is a file format");

// One completed named activity, in stop order ("ActivityChannel-<id>.osbin").
struct ActivityValue {
    int64_t start;  // absolute
    int64_t duration;
    uint8_t level;
    uint8_t colour[3];
    uint32_t nameOffset;

    static constexpr TableLayout kLayout{{'V', 'E', 'A', 'C'}, 24, 408, 12582912};
};
static_assert(sizeof(ActivityValue) == 24 && offsetof(ActivityValue, level) == 16 &&
              offsetof(ActivityValue, colour) == 17 && offsetof(ActivityValue, nameOffset) == 20,
              "row layout is a file format");

// One flow, an arrow between two channels ("Flows.bin"). The stop time sits at offset 12,
// so the row is packed to 4 bytes.
struct __attribute__((packed, aligned(4))) FlowValue {
    int64_t startTime;  // absolute
    uint16_t startChannelID;
    uint8_t startLevel;
    uint8_t reserved0;
    int64_t stopTime;  // absolute
    uint16_t stopChannelID;
    uint8_t stopLevel;
    uint8_t reserved1;

    static constexpr TableLayout kLayout{{'V', 'E', 'F', 'L'}, 16, 112, 384};
};
static_assert(sizeof(FlowValue) == 24 && offsetof(FlowValue, startChannelID) == 8 &&
              offsetof(FlowValue, startLevel) == 10 && offsetof(FlowValue, stopTime) == 12 &&
              offsetof(FlowValue, stopChannelID) == 20 && offsetof(FlowValue, stopLevel) == 22,
              "row layout is a file format");

// One marker ("Markers.bin").
struct MarkerValue {
    static constexpr size_t kTextSize = 64;

    int64_t time;  // relative to the bucket's start
    char text[kTextSize];  // at most 63 bytes and a NUL

    static constexpr TableLayout kLayout{{'V', 'E', 'M', 'A'}, 16, 4336, 9216};

    // The text up to its NUL; a damaged row without one gives all 64 bytes, never more.
    std::string_view GetText() const { return {text, strnlen(text, kTextSize)}; }
};
static_assert(sizeof(MarkerValue) == 72 && offsetof(MarkerValue, text) == 8, "row layout is a file format");

}  // namespace kesh
