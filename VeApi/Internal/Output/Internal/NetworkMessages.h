#pragma once

#include "VeApi/NetworkMessageLayout.h"
#include "kesh-core/Time.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kesh {

// Packing of the wire formats of VeApi/NetworkMessageLayout.h.
namespace NetworkMessages {

// The fixed fields of the stream records in memory; the name that follows a record is passed
// beside it. Activities are held as their whole identifier.
struct TCPCounterAdded {
    uint16_t counterID;
    uint32_t color;
};
struct TCPCounterValueChanged {
    uint16_t counterID;
    Time time;
    float value;
};
struct TCPActivityChannelAdded {
    uint16_t channelID;
    uint32_t color;
};
struct TCPRecurringActivityStarted {
    uint16_t channelID;
    uint64_t activityID;
    Time startTime;
    uint32_t recurringActivityID;
};
struct TCPActivityStarted {
    uint16_t channelID;
    uint64_t activityID;
    Time startTime;
    uint32_t color;
};
struct TCPActivityStopped {
    uint16_t channelID;
    uint64_t activityID;
    Time stopTime;
};
struct TCPMarkerAdded {
    Time time;
    char text[kMaxMarkerTextSize + 1];  // NUL-terminated
};
struct TCPFlowAdded {
    Time startTime;
    Time stopTime;
    uint16_t startChannelID;
    uint16_t stopChannelID;
    uint8_t startStackLevel;
    uint8_t stopStackLevel;
};

// Pack one record into a buffer of kMaxRecordSize bytes and return its length. The tail (the
// name) is cut to the room left, at a character boundary; records without a name ignore it.
uint16_t PackRecord(char* buffer, TCPCounterAdded const& record, std::string_view tail);
uint16_t PackRecord(char* buffer, TCPCounterValueChanged const& record, std::string_view tail);
uint16_t PackRecord(char* buffer, TCPActivityChannelAdded const& record, std::string_view tail);
uint16_t PackRecord(char* buffer, TCPRecurringActivityStarted const& record, std::string_view tail);
uint16_t PackRecord(char* buffer, TCPActivityStarted const& record, std::string_view tail);
uint16_t PackRecord(char* buffer, TCPActivityStopped const& record, std::string_view tail);
uint16_t PackRecord(char* buffer, TCPMarkerAdded const& record, std::string_view tail);
uint16_t PackRecord(char* buffer, TCPFlowAdded const& record, std::string_view tail);
// The report of `count` records dropped for the viewer from `first` to `last`: a marker
// record whose text tells the count, with the count and the last time behind its NUL.
uint16_t PackDropReport(char* buffer, uint64_t count, Time first, Time last);
// The definition of recurring activity `id`.
uint16_t PackRecurringActivityAdded(char* buffer, uint32_t id, uint32_t color, std::string_view name);

// At least the length PackRecord gives the record with that tail, for a buffer to pack into.
template <typename Record>
constexpr size_t GetPackedSizeBound(Record const&, std::string_view tail);
template <>
constexpr size_t GetPackedSizeBound(TCPCounterAdded const&, std::string_view tail) {
    return GetFixedRecordSize(NetworkMessageType::TCPCounterAdded) + tail.size();
}
template <>
constexpr size_t GetPackedSizeBound(TCPCounterValueChanged const&, std::string_view) {
    return GetFixedRecordSize(NetworkMessageType::TCPCounterValueChanged);
}
template <>
constexpr size_t GetPackedSizeBound(TCPActivityChannelAdded const&, std::string_view tail) {
    return GetFixedRecordSize(NetworkMessageType::TCPActivityChannelAdded) + tail.size();
}
template <>
constexpr size_t GetPackedSizeBound(TCPRecurringActivityStarted const&, std::string_view) {
    return GetFixedRecordSize(NetworkMessageType::TCPRecurringActivityStarted);
}
template <>
constexpr size_t GetPackedSizeBound(TCPActivityStarted const&, std::string_view tail) {
    return GetFixedRecordSize(NetworkMessageType::TCPActivityStarted) + tail.size();
}
template <>
constexpr size_t GetPackedSizeBound(TCPActivityStopped const&, std::string_view) {
    return GetFixedRecordSize(NetworkMessageType::TCPActivityStopped);
}
// The text's own length, not its most: a marker of a short text fits a small buffer.
template <>
inline size_t GetPackedSizeBound(TCPMarkerAdded const& record, std::string_view) {
    return GetFixedRecordSize(NetworkMessageType::TCPMarkerAdded) + strnlen(record.text, kMaxMarkerTextSize);
}
template <>
constexpr size_t GetPackedSizeBound(TCPFlowAdded const&, std::string_view) {
    return GetFixedRecordSize(NetworkMessageType::TCPFlowAdded);
}

// The length field of a packed record.
uint16_t GetRecordLength(char const* record);

// Fill a buffer of kMaxHelloSize bytes with a hello and return its size (15 + h + a). The
// names are cut to kMaxDatagramNameSize bytes; the process identifier is sent as its low 48
// bits.
size_t BuildDiscoveryHello(char* buffer, std::string_view hostName, std::string_view appName, uint16_t port,
                           int64_t processID);
// Fill a buffer of kByeSize bytes with a bye for the given port.
void BuildDiscoveryBye(char* buffer, uint16_t port);
// True for exactly one byte of value 1.
bool IsDiscoveryRequest(char const* data, size_t size);

}  // namespace NetworkMessages
}  // namespace kesh
