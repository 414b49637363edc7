/*
 * Builds byte streams of length-prefixed records for decoder tests, and feeds prepared chunks to a
 * decoder. Each record is a two-byte length, a type byte and its fields, with numbers stored low
 * byte first. Begin reserves the length, the field helpers append, and End fills the length in, so
 * every Begin needs its End before the next one starts. Calls chain, and the records pile up in
 * one public buffer.
 */
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <string_view>
#include <vector>

#include "viewer/data/TCP/TCPDataProcessor.h"

namespace kesh::test {

// Writes the records of the live TCP stream byte by byte, independently of the library's
// packing, so the decoder's offsets are checked against the format itself.
class TCPStreamBuilder {
public:
    TCPStreamBuilder& CounterAdded(uint16_t id, uint32_t colour, std::string_view name) {
        return Begin(3).U(id, 2).U(colour, 4).Text(name).End();
    }
    TCPStreamBuilder& CounterValue(uint16_t id, uint64_t time, float value) {
        uint32_t bits;
        // Copies the float's bit pattern instead of converting its value: 1.0f becomes 0x3F800000
        // and is written as 00 00 80 3F.
        std::memcpy(&bits, &value, sizeof(bits));
        return Begin(4).U(id, 2).U(time, 7).U(bits, 4).End();
    }
    TCPStreamBuilder& ChannelAdded(uint16_t id, uint32_t colour, std::string_view name) {
        return Begin(5).U(id, 2).U(colour, 4).Text(name).End();
    }
    TCPStreamBuilder& RecurringAdded(uint32_t id, uint32_t colour, std::string_view name) {
        return Begin(6).U(id, 4).U(colour, 4).Text(name).End();
    }
    // Refers to a name and colour by id instead of carrying them as Started does, so the record is
    // always 3 + 2 + 6 + 7 + 4 = 22 bytes.
    TCPStreamBuilder& RecurringStarted(uint16_t channel, uint64_t sequence, uint64_t start, uint32_t id) {
        return Begin(7).U(channel, 2).U(sequence, 6).U(start, 7).U(id, 4).End();
    }
    TCPStreamBuilder& Started(uint16_t channel, uint64_t sequence, uint64_t start, uint32_t colour,
                              std::string_view name) {
        return Begin(8).U(channel, 2).U(sequence, 6).U(start, 7).U(colour, 4).Text(name).End();
    }
    TCPStreamBuilder& Stopped(uint16_t channel, uint64_t sequence, uint64_t stop) {
        return Begin(9).U(channel, 2).U(sequence, 6).U(stop, 7).End();
    }
    TCPStreamBuilder& Marker(uint64_t time, std::string_view text) {
        // The text is closed by a NUL because more bytes may follow it in this record type; names
        // in the other records simply run to the record's end.
        return Begin(10).U(time, 7).Text(text).U(0, 1).End();
    }
    // A marker with bytes behind its NUL: a report of records the program dropped when they
    // are a count and a time, the last drop's.
    TCPStreamBuilder& MarkerWithTrailer(uint64_t time, std::string_view text, std::vector<uint8_t> const& trailer) {
        Begin(10).U(time, 7).Text(text).U(0, 1);
        // Added before End, so the record's length covers the trailer too.
        bytes.insert(bytes.end(), trailer.begin(), trailer.end());
        return End();
    }
    TCPStreamBuilder& DropReport(uint64_t first, uint64_t count, uint64_t last, std::string_view text) {
        // The time field holds the first drop; the 15 bytes behind the NUL are the count in 8 and
        // the last time in 7.
        return Begin(10).U(first, 7).Text(text).U(0, 1).U(count, 8).U(last, 7).End();
    }
    TCPStreamBuilder& Flow(uint64_t start, uint64_t stop, uint16_t fromChannel, uint16_t toChannel,
                           uint8_t fromLevel, uint8_t toLevel) {
        return Begin(12).U(start, 7).U(stop, 7).U(fromChannel, 2).U(toChannel, 2).U(fromLevel, 1).U(toLevel, 1).End();
    }
    // Any bytes, as they stand.
    TCPStreamBuilder& Raw(std::vector<uint8_t> const& raw) {
        // No header is added and no length is patched, so partial or malformed records can be
        // written.
        bytes.insert(bytes.end(), raw.begin(), raw.end());
        return *this;
    }

    std::vector<uint8_t> bytes;

private:
    TCPStreamBuilder& Begin(uint8_t type) {
        recordStart = bytes.size();
        bytes.insert(bytes.end(), {0, 0, type});
        return *this;
    }
    // Keeps only the low count bytes, at most 8: U(0x1234, 2) appends 34 12, and a 7-byte time
    // loses anything from bit 56 up.
    TCPStreamBuilder& U(uint64_t value, int count) {
        for (int i = 0; i < count; ++i)
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }
    TCPStreamBuilder& Text(std::string_view text) {
        bytes.insert(bytes.end(), text.begin(), text.end());
        return *this;
    }
    TCPStreamBuilder& End() {
        // The length includes the three header bytes and must fit in 16 bits, so a record can be
        // at most 65535 bytes.
        size_t const length = bytes.size() - recordStart;
        bytes[recordStart] = static_cast<uint8_t>(length);
        bytes[recordStart + 1] = static_cast<uint8_t>(length >> 8);
        return *this;
    }

    // Offset of the open record's length field; an index stays valid when the vector reallocates,
    // unlike a pointer.
    size_t recordStart = 0;
};

// Hands the decoder prepared chunks, one a call, and counts the calls.
class ChunkFeeder : public ITCPReceivedData {
public:
    // Refills the caller's buffer to reuse its capacity. An empty result means the queue has run
    // out or the chunk itself was empty.
    std::vector<uint8_t> GetAvailableData(std::vector<uint8_t> spare) override {
        spare.clear();
        if (!chunks.empty()) {
            spare.assign(chunks.front().begin(), chunks.front().end());
            chunks.pop_front();
        }
        return spare;
    }

    // Taken from the front; a record may be split across two chunks to make it arrive over two
    // calls.
    std::deque<std::vector<uint8_t>> chunks;
};

}  // namespace kesh::test
