/*
 * Packs one record of each listed type and both discovery datagrams into local buffers, then
 * checks them against the sizes and offsets of the shared layout. The fields are read back at the
 * layout's own offsets, not at literal ones. If packers and layout drift apart, a length or a
 * value differs here.
 */
#include "VeApi/NetworkMessageLayout.h"
#include "VeApi/Internal/Output/Internal/NetworkMessages.h"

#include <gtest/gtest.h>

#include <functional>

namespace kesh {
namespace {

using namespace NetworkMessages;

// The layout that the viewer reads by must be the one that the packers write: each record
// without a name, and each datagram, has the length and the fields where the layout says.
TEST(NetworkMessageLayoutTest, PackersWriteTheSharedLayout) {
    struct Case {
        NetworkMessageType type;
        std::function<uint16_t(char*)> pack;
    };
    // Empty names leave the fixed part alone, which is what GetFixedRecordSize must return. For a
    // marker that part includes the NUL of its empty text.
    Case const cases[] = {
        {NetworkMessageType::TCPCounterAdded, [](char* b) { return PackRecord(b, TCPCounterAdded{1, 2}, ""); }},
        {NetworkMessageType::TCPCounterValueChanged,
         [](char* b) { return PackRecord(b, TCPCounterValueChanged{1, Time::FromNanos(5), 1.0f}, ""); }},
        {NetworkMessageType::TCPActivityChannelAdded,
         [](char* b) { return PackRecord(b, TCPActivityChannelAdded{1, 2}, ""); }},
        {NetworkMessageType::TCPRecurringActivityAdded, [](char* b) { return PackRecurringActivityAdded(b, 1, 2, ""); }},
        {NetworkMessageType::TCPRecurringActivityStarted,
         [](char* b) { return PackRecord(b, TCPRecurringActivityStarted{1, 2, Time::FromNanos(3), 4}, ""); }},
        {NetworkMessageType::TCPActivityStarted,
         [](char* b) { return PackRecord(b, TCPActivityStarted{1, 2, Time::FromNanos(3), 4}, ""); }},
        {NetworkMessageType::TCPActivityStopped,
         [](char* b) { return PackRecord(b, TCPActivityStopped{1, 2, Time::FromNanos(3)}, ""); }},
        {NetworkMessageType::TCPMarkerAdded, [](char* b) { return PackRecord(b, TCPMarkerAdded{Time::FromNanos(1), {}}, ""); }},
        {NetworkMessageType::TCPFlowAdded,
         [](char* b) { return PackRecord(b, TCPFlowAdded{Time::FromNanos(1), Time::FromNanos(2), 3, 4, 5, 6}, ""); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        char buffer[kMaxRecordSize] = {};
        EXPECT_EQ(c.pack(buffer), GetFixedRecordSize(c.type));
        // The type follows the two bytes of the length.
        EXPECT_EQ(static_cast<uint8_t>(buffer[2]), static_cast<uint8_t>(c.type));
    }

    char hello[kMaxHelloSize];
    ASSERT_EQ(BuildDiscoveryHello(hello, "", "", 0xBEEF, 0x123456789A), kMinHelloSize);
    auto const* bytes = reinterpret_cast<uint8_t const*>(hello);
    EXPECT_EQ(ReadLittle(bytes + kHelloVersionOffset, 4), kInterfaceVersion);
    // Both names are empty, so the port starts right after their two NULs.
    EXPECT_EQ(ReadLittle(bytes + kHelloHostNameOffset + 2, kHelloPortSize), 0xBEEFu);
    // The value needs five bytes, so keeping only 32 bits of it would fail here.
    EXPECT_EQ(ReadLittle(bytes + kHelloHostNameOffset + 2 + kHelloPortSize, kHelloProcessIDSize), 0x123456789Au);
    // Both names are cut to 64 bytes: 15 fixed bytes + 2 * 64 = 143, the longest hello.
    EXPECT_EQ(BuildDiscoveryHello(hello, std::string(100, 'h'), std::string(100, 'a'), 1, 1), kMaxHelloSize);

    char bye[kByeSize];
    BuildDiscoveryBye(bye, 0xCAFE);
    bytes = reinterpret_cast<uint8_t const*>(bye);
    EXPECT_EQ(bytes[0], static_cast<uint8_t>(NetworkMessageType::DiscoveryBye));
    EXPECT_EQ(ReadLittle(bytes + kByeVersionOffset, 4), kInterfaceVersion);
    EXPECT_EQ(ReadLittle(bytes + kByePortOffset, 2), 0xCAFEu);

    // Seven bytes of ones are 2^56 - 1, the largest time a record can carry.
    uint8_t const time[kWireTimeSize] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(ReadWireTime(time), kMaxWireTime);
}

}  // namespace
}  // namespace kesh
