#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// The wire formats between the library and a viewer, as plain numbers: the library writes
// them and the viewer reads them, so both include this header and nothing else of the
// other. A stream record is a 16-bit length (the whole record), the type and packed
// little-endian fields; times travel as their low 7 bytes, activities as channel and 6-byte
// sequence number. Names end with the record; marker texts and the names of datagrams end
// with a NUL. The stream is one-way and carries no version: the version travels in the
// datagrams.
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

namespace NetworkMessages {

constexpr uint32_t kInterfaceVersion = 0x02000000;

// Libraries hear requests on this UDP port; viewers hear hellos and byes on the other.
constexpr uint16_t kLibraryDiscoveryPort = 9960;
constexpr uint16_t kViewerDiscoveryPort = 9961;

constexpr size_t kMaxRecordSize = 1024;
constexpr size_t kRecordHeaderSize = 3;
constexpr size_t kWireTimeSize = 7;
constexpr size_t kSequenceNumberSize = 6;
// Marker texts are cut to this many bytes before their NUL. Every cut of a name or text keeps
// whole UTF-8 characters.
constexpr size_t kMaxMarkerTextSize = 63;
// Times outside 0 to 2^56 - 1 ns have no wire form.
constexpr int64_t kMaxWireTime = (int64_t{1} << 56) - 1;

// The length of each stream record without its name or text (for a marker: with the NUL of
// an empty text), header included; 0 for the types that are no stream record.
constexpr size_t GetFixedRecordSize(NetworkMessageType type) {
    switch (type) {
        case NetworkMessageType::TCPCounterAdded: return 9;
        case NetworkMessageType::TCPCounterValueChanged: return 16;
        case NetworkMessageType::TCPActivityChannelAdded: return 9;
        case NetworkMessageType::TCPRecurringActivityAdded: return 11;
        case NetworkMessageType::TCPRecurringActivityStarted: return 22;
        case NetworkMessageType::TCPActivityStarted: return 22;
        case NetworkMessageType::TCPActivityStopped: return 18;
        case NetworkMessageType::TCPMarkerAdded: return 11;
        case NetworkMessageType::TCPFlowAdded: return 23;
        case NetworkMessageType::DiscoveryRequest:
        case NetworkMessageType::DiscoveryHello:
        case NetworkMessageType::DiscoveryBye: return 0;
    }
    return 0;
}

// A drop report: the program dropped records for the viewer that is reading. It is a marker
// record, so that a viewer that doesn't know of reports shows it as the marker it is: its
// time is that of the first record dropped, its text tells the count, and behind the text's
// NUL follow the count (u64) and the time of the last record dropped. A marker the program
// adds has nothing behind its NUL.
constexpr size_t kDropReportTrailerSize = 8 + kWireTimeSize;

struct DropReport {
    uint64_t count = 0;
    int64_t firstTime = 0;  // nanoseconds since the library was loaded
    int64_t lastTime = 0;
};

// A request is exactly one byte, the type.
constexpr size_t kRequestSize = 1;

// A hello: type, version, host name and NUL, application name and NUL, TCP port, and the
// low 48 bits of the process identifier (a u32 low part, then a u16 high part).
constexpr size_t kHelloVersionOffset = 1;
constexpr size_t kHelloHostNameOffset = 5;
constexpr size_t kHelloPortSize = 2;
constexpr size_t kHelloProcessIDSize = 6;
// Host and application names are cut to this many bytes before their NUL.
constexpr size_t kMaxDatagramNameSize = 64;
// With two empty names.
constexpr size_t kMinHelloSize = kHelloHostNameOffset + 2 + kHelloPortSize + kHelloProcessIDSize;
constexpr size_t kMaxHelloSize = kMinHelloSize + 2 * kMaxDatagramNameSize;

// A bye: type, version, and the TCP port on which the host listened.
constexpr size_t kByeVersionOffset = 1;
constexpr size_t kByePortOffset = 5;
constexpr size_t kByeSize = 7;

// Reads `count` (at most 8) little-endian bytes.
constexpr uint64_t ReadLittle(uint8_t const* bytes, size_t count) {
    if (!std::is_constant_evaluated() && std::endian::native == std::endian::little) {
        // One copy, which compilers turn into a load or two; the loop below stays a load per
        // byte for the 6- and 7-byte fields, on the decoder's hot path.
        uint64_t value = 0;
        std::memcpy(&value, bytes, count);
        return value;
    }
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value |= uint64_t{bytes[i]} << (8 * i);
    return value;
}

// A time on the wire, in nanoseconds since the library was loaded.
constexpr int64_t ReadWireTime(uint8_t const* bytes) {
    return static_cast<int64_t>(ReadLittle(bytes, kWireTimeSize));
}

// The report in a marker record, given from its type on (`size` bytes); false for a marker
// the program added (nothing behind its NUL), cheaply.
inline bool ReadDropReport(uint8_t const* payload, size_t size, DropReport& report) {
    constexpr size_t kTextOffset = 1 + kWireTimeSize;
    if (size < kTextOffset + 1 + kDropReportTrailerSize)
        return false;
    size_t const end = size - 1 - kDropReportTrailerSize;
    if (payload[end] != 0 || end - kTextOffset > kMaxMarkerTextSize ||
        std::memchr(payload + kTextOffset, 0, end - kTextOffset) != nullptr)
        return false;
    report.count = ReadLittle(payload + end + 1, 8);
    report.firstTime = ReadWireTime(payload + 1);
    report.lastTime = ReadWireTime(payload + end + 1 + 8);
    return true;
}

}  // namespace NetworkMessages
}  // namespace kesh
