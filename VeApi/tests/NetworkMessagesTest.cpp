/*
 * Pins the exact bytes of records and discovery datagrams. Tables of packing functions fill a
 * buffer, and the result is compared with bytes, limits and offsets written out as numbers, so a
 * changed constant cannot move both sides of a comparison at once. Further tests read drop reports
 * back, compare a marker's size bound with its packed length, and cut names around a two-byte
 * character. A change to the wire format has to be made in these numbers too.
 */
#include "VeApi/Internal/Output/Internal/NetworkMessages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kesh {
namespace {

using namespace NetworkMessages;
using Bytes = std::vector<uint8_t>;

// Takes the head by value, so the caller's bytes stay as they were.
Bytes operator+(Bytes head, Bytes const& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Appends by iterators, not as a C string, so a NUL inside the text is kept; the marker cases rely
// on that.
Bytes Concat(Bytes head, std::string const& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// An activity's identifier with 3 in its upper 16 bits and 5 in the lower 48. The records below
// carry the channel as 3, 0 and then the sequence in six bytes: 5, 0, 0, 0, 0, 0.
constexpr uint64_t kChannel3Sequence5 = (uint64_t{3} << 48) | 5;

// The empty braces zero the text, which supplies the NUL: strncpy writes none when the text is as
// long as its limit or longer. A text over kMaxMarkerTextSize is cut here, before the packer sees
// it.
TCPMarkerAdded Marker(Time time, std::string const& text) {
    TCPMarkerAdded marker{time, {}};
    std::strncpy(marker.text, text.c_str(), kMaxMarkerTextSize);
    return marker;
}

TEST(NetworkMessagesTest, RecordsAreByteExact) {
    // Longer than any name limit; the packing functions hold it by reference, so it must outlive
    // the table.
    std::string const longName(2000, 'n');
    struct Case {
        char const* name;
        std::function<uint16_t(char*)> pack;
        Bytes expected;
    };
    // Each record starts with its length in two bytes, low byte first and counting themselves,
    // then the type. The first case has 2 + 1 + 2 + 4 = 9 bytes. Names have no NUL, as the length
    // ends them, and are cut so that the record has 1024 bytes (0x00, 0x04): 9 + 1015, 11 + 1013
    // or 22 + 1002. Times take seven bytes. The drop report has 10 bytes before its text, 19 of
    // text, a NUL, 8 of count and 7 of time: 45.
    Case const cases[] = {
        {"counter with empty name", [](char* b) { return PackRecord(b, TCPCounterAdded{0x0102, 0xA1B2C3D4}, ""); },
         {9, 0, 3, 0x02, 0x01, 0xD4, 0xC3, 0xB2, 0xA1}},
        {"counter name cut to 1015 bytes", [&](char* b) { return PackRecord(b, TCPCounterAdded{1, 0}, longName); },
         Concat({0x00, 0x04, 3, 1, 0, 0, 0, 0, 0}, longName.substr(0, 1015))},
        {"counter value",
         [](char* b) { return PackRecord(b, TCPCounterValueChanged{7, Time(0x00AABBCCDDEEFF11), 1.0f}, "ignored"); },
         {16, 0, 4, 7, 0, 0x11, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x00, 0x00, 0x80, 0x3F}},
        {"channel", [](char* b) { return PackRecord(b, TCPActivityChannelAdded{2, 0x11223344}, "ab"); },
         {11, 0, 5, 2, 0, 0x44, 0x33, 0x22, 0x11, 'a', 'b'}},
        {"channel name cut to 1015 bytes", [&](char* b) { return PackRecord(b, TCPActivityChannelAdded{2, 0}, longName); },
         Concat({0x00, 0x04, 5, 2, 0, 0, 0, 0, 0}, longName.substr(0, 1015))},
        {"recurring definition", [](char* b) { return PackRecurringActivityAdded(b, 0x01020304, 0xAABBCCDD, "x"); },
         {12, 0, 6, 4, 3, 2, 1, 0xDD, 0xCC, 0xBB, 0xAA, 'x'}},
        {"recurring definition cut to 1013 bytes", [&](char* b) { return PackRecurringActivityAdded(b, 0, 0, longName); },
         Concat({0x00, 0x04, 6, 0, 0, 0, 0, 0, 0, 0, 0}, longName.substr(0, 1013))},
        {"recurring start",
         [](char* b) { return PackRecord(b, TCPRecurringActivityStarted{3, kChannel3Sequence5, Time(1), 9}, ""); },
         {22, 0, 7, 3, 0, 5, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0}},
        {"named start with empty name",
         [](char* b) { return PackRecord(b, TCPActivityStarted{3, kChannel3Sequence5, Time(0), 0xFF}, ""); },
         {22, 0, 8, 3, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0}},
        {"named start cut to 1002 bytes",
         [&](char* b) { return PackRecord(b, TCPActivityStarted{1, 1, Time(0), 0}, longName); },
         Concat({0x00, 0x04, 8, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, longName.substr(0, 1002))},
        {"stop at the last time on the wire",
         [](char* b) { return PackRecord(b, TCPActivityStopped{3, kChannel3Sequence5, Time(kMaxWireTime)}, ""); },
         {18, 0, 9, 3, 0, 5, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"time past the wire's range is clamped",
         [](char* b) { return PackRecord(b, TCPActivityStopped{1, 1, Time(kMaxWireTime + 1)}, ""); },
         {18, 0, 9, 1, 0, 1, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"negative time is clamped", [](char* b) { return PackRecord(b, TCPActivityStopped{1, 1, Time(-5)}, ""); },
         {18, 0, 9, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"marker", [](char* b) { return PackRecord(b, Marker(Time(0x010203), "hi"), ""); },
         {13, 0, 10, 3, 2, 1, 0, 0, 0, 0, 'h', 'i', 0}},
        {"marker of 100 bytes keeps 63 and a NUL",
         [](char* b) { return PackRecord(b, Marker(Time(0), std::string(100, 'm')), ""); },
         Concat(Concat({74, 0, 10, 0, 0, 0, 0, 0, 0, 0}, std::string(63, 'm')), std::string(1, '\0'))},
        {"flow", [](char* b) { return PackRecord(b, TCPFlowAdded{Time(1), Time(2), 0x0304, 0x0506, 7, 8}, ""); },
         {23, 0, 12, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 4, 3, 6, 5, 7, 8}},
        {"drop report: a marker with the count and the last time behind its NUL",
         [](char* b) { return PackDropReport(b, 0x0102, Time(5), Time(0x0A0B)); },
         Concat({45, 0, 10, 5, 0, 0, 0, 0, 0, 0}, std::string("258 records dropped") + '\0') +
             Bytes{2, 1, 0, 0, 0, 0, 0, 0, 0x0B, 0x0A, 0, 0, 0, 0, 0}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[kMaxRecordSize];
        // A byte that a packer counts but forgets to write shows up as 0xEE instead of passing for
        // a zero.
        std::memset(buffer, 0xEE, sizeof(buffer));
        uint16_t const length = c.pack(buffer);
        // Stops the test before the comparison below would read past the buffer.
        ASSERT_LE(length, kMaxRecordSize);
        EXPECT_EQ(Bytes(buffer, buffer + length), c.expected);
        EXPECT_EQ(GetRecordLength(buffer), length);
    }
}

// What the viewer reads back: a report from the library's packing, and no report from a
// marker of the program's, however long its text.
TEST(NetworkMessagesTest, DropReportsReadBackAndMarkersAreNone) {
    char buffer[kMaxRecordSize];
    uint16_t length = PackDropReport(buffer, 1, Time(7), Time(9));
    DropReport report;
    // The reader starts at the type, so the two length bytes are skipped and taken off the size.
    // The fields of the report are only meaningful if this succeeds.
    ASSERT_TRUE(ReadDropReport(reinterpret_cast<uint8_t const*>(buffer) + 2, length - 2u, report));
    EXPECT_EQ(report.count, 1u);
    EXPECT_EQ(report.firstTime, 7);
    EXPECT_EQ(report.lastTime, 9);
    // The text starts after length, type and time (2 + 1 + 7) and ends at its NUL. A count of 1
    // takes the singular.
    EXPECT_EQ(std::string(buffer + 10), "1 record dropped");
    // A report has 15 bytes behind its NUL, while a marker's record ends with the NUL. The sizes
    // include an empty text, one as long as "1 record dropped" (16), and the longest.
    for (size_t size : {size_t{0}, size_t{15}, size_t{16}, size_t{63}}) {
        SCOPED_TRACE(size);
        length = PackRecord(buffer, Marker(Time(1), std::string(size, 'm')), "");
        EXPECT_FALSE(ReadDropReport(reinterpret_cast<uint8_t const*>(buffer) + 2, length - 2u, report));
    }
}

// A producer packs a marker into a buffer chosen by its bound: the bound is the packed length
// itself, so that a short text takes a small buffer and no text overruns one. A text that
// fills its field to the last byte is cut at the most a marker holds.
TEST(NetworkMessagesTest, MarkersAreBoundByTheirOwnLength) {
    char buffer[kMaxRecordSize];
    for (size_t size = 0; size <= kMaxMarkerTextSize + 1; ++size) {
        SCOPED_TRACE(size);
        TCPMarkerAdded marker = Marker(Time(1), std::string(std::min(size, kMaxMarkerTextSize), 'm'));
        // The last round overwrites the whole field, NUL included, so the packer has to stop at
        // the field's limit without finding an end.
        if (size > kMaxMarkerTextSize)
            std::memset(marker.text, 'm', sizeof(marker.text));
        size_t const bound = GetPackedSizeBound(marker, "");
        EXPECT_EQ(bound, PackRecord(buffer, marker, ""));
        // The fixed size already counts the NUL: 11 + 63 = 74 for the longest text.
        EXPECT_LE(bound, GetFixedRecordSize(NetworkMessageType::TCPMarkerAdded) + kMaxMarkerTextSize);
    }
}

// A name whose two-byte character straddles the limit loses the whole character, never half.
TEST(NetworkMessagesTest, NamesAreCutAtCharacterBoundaries) {
    // The character's first byte is the last one within the limit and its second the first one
    // beyond. A plain cut at the limit would keep a lone 0xC3.
    auto const straddling = [](size_t limit) { return std::string(limit - 1, 'n') + "\xC3\xA9" + "tail"; };
    struct Case {
        char const* name;
        size_t limit;
        size_t fixedSize;
        std::function<uint16_t(char*, std::string const&)> pack;
    };
    // The name starts at fixedSize, and limit + fixedSize is 1024 in each case.
    Case const cases[] = {
        {"counter", 1015, 9, [](char* b, std::string const& n) { return PackRecord(b, TCPCounterAdded{1, 0}, n); }},
        {"channel", 1015, 9,
         [](char* b, std::string const& n) { return PackRecord(b, TCPActivityChannelAdded{1, 0}, n); }},
        {"recurring definition", 1013, 11,
         [](char* b, std::string const& n) { return PackRecurringActivityAdded(b, 0, 0, n); }},
        {"named start", 1002, 22,
         [](char* b, std::string const& n) { return PackRecord(b, TCPActivityStarted{1, 1, Time(0), 0}, n); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        char buffer[kMaxRecordSize];
        uint16_t const length = c.pack(buffer, straddling(c.limit));
        EXPECT_EQ(std::string(buffer + c.fixedSize, buffer + length), std::string(c.limit - 1, 'n'));
        // A character that just fits stays whole.
        std::string const fitting = std::string(c.limit - 2, 'n') + "\xC3\xA9";
        // One byte over the limit: the "x" goes and the character before it stays. The packing is
        // an argument, so it runs before the string reads the buffer.
        EXPECT_EQ(std::string(buffer + c.fixedSize, buffer + c.pack(buffer, fitting + "x")), fitting);
    }

    char hello[kMaxHelloSize];
    size_t const size = BuildDiscoveryHello(hello, straddling(64), straddling(64), 1, 1);
    // The 15 bytes besides the names are the type, 4 of version, two NULs, 2 of port and 6 of
    // process identifier.
    EXPECT_EQ(size, 15u + 2 * 63);
    EXPECT_EQ(std::string(hello + 5), std::string(63, 'n'));
    // The second name follows 63 bytes and a NUL.
    EXPECT_EQ(std::string(hello + 5 + 64), std::string(63, 'n'));
}

TEST(NetworkMessagesTest, DatagramsAreByteExact) {
    char buffer[kMaxHelloSize];
    size_t size = BuildDiscoveryHello(buffer, "box", "App", 0x1234, 0x0000123456789ABC);
    // The process identifier is sent as its low six bytes, so the two zero bytes at the top of the
    // value do not appear.
    EXPECT_EQ(Bytes(buffer, buffer + size), (Bytes{2, 0, 0, 0, 2, 'b', 'o', 'x', 0, 'A', 'p', 'p', 0, 0x34, 0x12,
                                                   0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}));

    // No host name: a single NUL. A negative process identifier is widened with its sign.
    size = BuildDiscoveryHello(buffer, "", "", 1, -1);
    EXPECT_EQ(Bytes(buffer, buffer + size), (Bytes{2, 0, 0, 0, 2, 0, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    // Names of 100 bytes are cut to 64: the longest hello.
    std::string const longName(100, 'h');
    size = BuildDiscoveryHello(buffer, longName, longName, 9, 1);
    ASSERT_EQ(size, kMaxHelloSize);
    EXPECT_EQ(std::string(buffer + 5), std::string(64, 'h'));
    EXPECT_EQ(std::string(buffer + 5 + 65), std::string(64, 'h'));

    char bye[kByeSize];
    BuildDiscoveryBye(bye, 0xABCD);
    // A bye has only type, version and port: 1 + 4 + 2 = 7 bytes.
    EXPECT_EQ(Bytes(bye, bye + kByeSize), (Bytes{11, 0, 0, 0, 2, 0xCD, 0xAB}));
}

TEST(NetworkMessagesTest, OnlyOneByteOfValueOneIsARequest) {
    struct Case {
        Bytes datagram;
        bool isRequest;
    };
    // Length and value both count: {1, 1} starts with the right byte but is too long. The empty
    // datagram may come with a null pointer, so its size has to be checked before a byte is read.
    Case const cases[] = {{{1}, true}, {{1, 1}, false}, {{2}, false}, {{0}, false}, {{}, false}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.datagram.size());
        EXPECT_EQ(IsDiscoveryRequest(reinterpret_cast<char const*>(c.datagram.data()), c.datagram.size()),
                  c.isRequest);
    }
}

}  // namespace
}  // namespace kesh
