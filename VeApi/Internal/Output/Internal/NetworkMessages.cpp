/*
 * Turns records and discovery datagrams into little-endian bytes in a buffer the caller provides
 * and must make large enough. A record starts with a two-byte length and a type byte. StartRecord
 * writes the type and leaves the length open, the writer appends the fields in wire order, and
 * FinishRecord goes back to fill in the length once the end is known. Discovery datagrams have no
 * length field and begin with their type byte.
 */
#include "VeApi/Internal/Output/Internal/NetworkMessages.h"

#include "VeApi/Internal/TextLimit.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace kesh::NetworkMessages {
namespace {

// Writes little-endian fields one after the other from a start position.
class WireWriter {
public:
    WireWriter(char* buffer, size_t start) : bytes(buffer), position(start) {}

    void U8(uint8_t value) { bytes[position++] = static_cast<char>(value); }
    void U16(uint16_t value) { Little(value, 2); }
    void U32(uint32_t value) { Little(value, 4); }
    // Sends the float's bit pattern unchanged, so NaNs and negative zero arrive as they were.
    void Float(float value) {
        uint32_t bits;
        std::memcpy(&bits, &value, sizeof(bits));
        U32(bits);
    }
    // The low 48 bits: an activity's sequence number, a process identifier.
    void U48(uint64_t value) { Little(value, 6); }
    void WireTime(Time time) {
        // Seven bytes carry no sign: unclamped, a time of -1 ns would go out as 56 set bits, a far
        // future time. Times before zero become 0, those past the limit kMaxWireTime.
        int64_t const clamped = std::clamp<int64_t>(time.GetNanos(), 0, kMaxWireTime);
        Little(static_cast<uint64_t>(clamped), 7);
    }
    // Copies as much of the text as fits into a record of kMaxRecordSize bytes, whole
    // characters only.
    void Tail(std::string_view text) { Bytes(LimitUTF8(text, kMaxRecordSize - position)); }
    // Sets no limit itself: each caller bounds the text first.
    void Bytes(std::string_view text) {
        if (text.size() <= kMaxShortCopyBytes) [[likely]]
            CopyShortBytes(bytes + position, text.data(), text.size());
        else
            std::memcpy(bytes + position, text.data(), text.size());
        position += text.size();
    }
    size_t GetPosition() const { return position; }

private:
    // On a little-endian machine the value's first bytes are the field: a copy of a fixed size,
    // which the compiler makes a store or two instead of one per byte.
    void Little(uint64_t value, unsigned count) {
        if constexpr (std::endian::native == std::endian::little) {
            // Copies the low bytes, so count may be 8 at most: 0x1234 with count 2 gives 34 12.
            std::memcpy(bytes + position, &value, count);
            position += count;
        } else {
            for (unsigned i = 0; i < count; ++i)
                bytes[position++] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    }

    // Borrowed from the caller, who keeps it alive while the writer is in use.
    char* bytes;
    size_t position;
};

WireWriter StartRecord(char* buffer, NetworkMessageType type) {
    buffer[2] = static_cast<char>(type);
    return WireWriter(buffer, kRecordHeaderSize);
}

uint16_t FinishRecord(char* buffer, WireWriter const& writer) {
    // Counted from the buffer's start, so the length includes the header; it must fit into 16
    // bits.
    uint16_t const length = static_cast<uint16_t>(writer.GetPosition());
    // A second writer at 0 fills the length without moving the first one's position.
    WireWriter(buffer, 0).U16(length);
    return length;
}

}  // namespace

uint16_t PackRecord(char* buffer, TCPCounterAdded const& record, std::string_view tail) {
    WireWriter writer = StartRecord(buffer, NetworkMessageType::TCPCounterAdded);
    writer.U16(record.counterID);
    writer.U32(record.color);
    // Has to be the last field: it may use all the room left and has neither length nor
    // terminator, so the record's end marks its own.
    writer.Tail(tail);
    return FinishRecord(buffer, writer);
}

uint16_t PackRecord(char* buffer, TCPCounterValueChanged const& record, std::string_view) {
    WireWriter writer = StartRecord(buffer, NetworkMessageType::TCPCounterValueChanged);
    writer.U16(record.counterID);
    writer.WireTime(record.time);
    writer.Float(record.value);
    return FinishRecord(buffer, writer);
}

uint16_t PackRecord(char* buffer, TCPActivityChannelAdded const& record, std::string_view tail) {
    WireWriter writer = StartRecord(buffer, NetworkMessageType::TCPActivityChannelAdded);
    writer.U16(record.channelID);
    writer.U32(record.color);
    writer.Tail(tail);
    return FinishRecord(buffer, writer);
}

uint16_t PackRecord(char* buffer, TCPRecurringActivityStarted const& record, std::string_view) {
    WireWriter writer = StartRecord(buffer, NetworkMessageType::TCPRecurringActivityStarted);
    writer.U16(record.channelID);
    // Bits 48-63 are dropped; the channel travels in its own field just before.
    writer.U48(record.activityID);
    writer.WireTime(record.startTime);
    writer.U32(record.recurringActivityID);
    return FinishRecord(buffer, writer);
}

uint16_t PackRecord(char* buffer, TCPActivityStarted const& record, std::string_view tail) {
    WireWriter writer = StartRecord(buffer, NetworkMessageType::TCPActivityStarted);
    writer.U16(record.channelID);
    writer.U48(record.activityID);
    writer.WireTime(record.startTime);
    writer.U32(record.color);
    writer.Tail(tail);
    return FinishRecord(buffer, writer);
}

uint16_t PackRecord(char* buffer, TCPActivityStopped const& record, std::string_view) {
    WireWriter writer = StartRecord(buffer, NetworkMessageType::TCPActivityStopped);
    writer.U16(record.channelID);
    writer.U48(record.activityID);
    writer.WireTime(record.stopTime);
    return FinishRecord(buffer, writer);
}

uint16_t PackRecord(char* buffer, TCPMarkerAdded const& record, std::string_view) {
    WireWriter writer = StartRecord(buffer, NetworkMessageType::TCPMarkerAdded);
    writer.WireTime(record.time);
    // The search for the terminator ends at kMaxMarkerTextSize, so longer text is cut there.
    size_t const length = strnlen(record.text, kMaxMarkerTextSize);
    writer.Bytes(std::string_view(record.text, length));
    writer.U8(0);
    return FinishRecord(buffer, writer);
}

// A marker at the first time whose text reads, for a count of 3, "3 records dropped". Behind the
// text's zero follow the count in eight bytes and the last time in seven, so a reader that stops
// at the zero sees an ordinary marker. At most 59 bytes follow the header, as the count has up to
// 20 digits.
uint16_t PackDropReport(char* buffer, uint64_t count, Time first, Time last) {
    WireWriter writer = StartRecord(buffer, NetworkMessageType::TCPMarkerAdded);
    writer.WireTime(first);
    writer.Bytes(std::to_string(count));
    writer.Bytes(count == 1 ? " record dropped" : " records dropped");
    writer.U8(0);
    // Low byte first: 300 goes out as 2C 01 and six zeros.
    for (unsigned i = 0; i < 8; ++i)
        writer.U8(static_cast<uint8_t>(count >> (8 * i)));
    writer.WireTime(last);
    return FinishRecord(buffer, writer);
}

// Fixed size: 20 bytes after the header.
uint16_t PackRecord(char* buffer, TCPFlowAdded const& record, std::string_view) {
    WireWriter writer = StartRecord(buffer, NetworkMessageType::TCPFlowAdded);
    writer.WireTime(record.startTime);
    writer.WireTime(record.stopTime);
    writer.U16(record.startChannelID);
    writer.U16(record.stopChannelID);
    writer.U8(record.startStackLevel);
    writer.U8(record.stopStackLevel);
    return FinishRecord(buffer, writer);
}

uint16_t PackRecurringActivityAdded(char* buffer, uint32_t id, uint32_t color, std::string_view name) {
    WireWriter writer = StartRecord(buffer, NetworkMessageType::TCPRecurringActivityAdded);
    writer.U32(id);
    writer.U32(color);
    writer.Tail(name);
    return FinishRecord(buffer, writer);
}

uint16_t GetRecordLength(char const* record) {
    // The casts keep a signed char from extending its sign: bytes 90 01 give 400, where an
    // extended 0x90 would set the whole upper byte.
    return static_cast<uint16_t>(static_cast<uint8_t>(record[0]) | (static_cast<uint8_t>(record[1]) << 8));
}

// Each name is cut to its limit and ended by a zero, which is how a reader finds the next field.
// Beside the names the datagram takes 15 bytes; the size returned is what is to be sent.
size_t BuildDiscoveryHello(char* buffer, std::string_view hostName, std::string_view appName, uint16_t port,
                           int64_t processID) {
    WireWriter writer(buffer, 0);
    writer.U8(static_cast<uint8_t>(NetworkMessageType::DiscoveryHello));
    writer.U32(kInterfaceVersion);
    writer.Bytes(LimitUTF8(hostName, kMaxDatagramNameSize));
    writer.U8(0);
    writer.Bytes(LimitUTF8(appName, kMaxDatagramNameSize));
    writer.U8(0);
    writer.U16(port);
    writer.U48(static_cast<uint64_t>(processID));
    return writer.GetPosition();
}

// Always fills seven bytes, hence no size to return.
void BuildDiscoveryBye(char* buffer, uint16_t port) {
    WireWriter writer(buffer, 0);
    writer.U8(static_cast<uint8_t>(NetworkMessageType::DiscoveryBye));
    writer.U32(kInterfaceVersion);
    writer.U16(port);
}

bool IsDiscoveryRequest(char const* data, size_t size) {
    // The size is tested first, so an empty datagram's data is never read.
    return size == 1 && data[0] == static_cast<char>(NetworkMessageType::DiscoveryRequest);
}

}  // namespace kesh::NetworkMessages
