#pragma once

#include "kesh-core/Time.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kesh {

// Tags every discovery datagram and every record of the TCP stream.
enum class NetworkMessageType : uint8_t {
    DiscoveryRequest = 1,
    DiscoveryHello = 2,
    TCPCounterAdded = 3,
    TCPCounterValueChanged = 4,
    TCPActivityChannelAdded = 5,
    TCPRecurringActivityAdded = 6,
    TCPRecurringActivityStarted = 7,
    TCPActivityStarted = 8,
    TCPActivityStopped = 9,
    TCPMarkerAdded = 10,
    DiscoveryBye = 11,
    TCPFlowAdded = 12,
};

// The wire formats between the library and a viewer. A stream record is a 16-bit length (the
// whole record), the type and packed little-endian fields; times travel as their low 7 bytes,
// activities as channel and 6-byte sequence number. Names end with the record; marker texts
// and the names of datagrams end with a NUL. The stream is one-way and carries no version:
// the version travels in the datagrams.
namespace NetworkMessages {

constexpr uint32_t kInterfaceVersion = 0x02000000;
constexpr size_t kMaxRecordSize = 1024;
constexpr size_t kRecordHeaderSize = 3;
// Marker texts are cut to this many bytes before their NUL. Every cut of a name or text keeps
// whole UTF-8 characters.
constexpr size_t kMaxMarkerTextSize = 63;
// Host and application names in a hello are cut to this many bytes before their NUL.
constexpr size_t kMaxDatagramNameSize = 64;
constexpr size_t kMaxHelloSize = 15 + 2 * kMaxDatagramNameSize;
constexpr size_t kByeSize = 7;
// Times outside 0 to 2^56 - 1 ns have no wire form; they are clamped into that range.
constexpr int64_t kMaxWireTime = (int64_t{1} << 56) - 1;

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
// The definition of recurring activity `id`.
uint16_t PackRecurringActivityAdded(char* buffer, uint32_t id, uint32_t color, std::string_view name);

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
