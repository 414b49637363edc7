/*
 * Checks that the text and number of an address agree, that endpoints compare by their text, and
 * that broadcast addresses follow from the mask. The first and last tests walk tables of cases,
 * with SCOPED_TRACE naming the failing row. Expected numbers pass through htonl or IPv4Number, so
 * the tests hold on either byte order.
 */
#include "kesh-network/HostAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace kesh {
namespace {

TEST(HostAddressTest, TextAndNumberAgree) {
    struct Case {
        char const* text;
        uint32_t hostOrderNumber;  // 0: not a dotted-decimal address
    };
    Case const cases[] = {
        {"127.0.0.1", 0x7F000001}, {"10.0.0.7", 0x0A000007},  {"255.255.255.255", 0xFFFFFFFF},
        {"0.0.0.0", 0},            {"256.1.1.1", 0},          {"localhost", 0},
        {"10.0.0", 0},             {"10.0.0.7 ", 0},          {"", 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        IPv4Number const fromText(c.text);
        // A text that is no address keeps its characters.
        EXPECT_EQ(fromText.text.GetView(), c.text);
        EXPECT_EQ(fromText.number, htonl(c.hostOrderNumber));
        if (c.hostOrderNumber != 0) {
            EXPECT_EQ(IPv4Number(fromText.number).text.GetView(), c.text);
        }
    }
    EXPECT_EQ(IPv4Number(static_cast<char const*>(nullptr)).text.GetView(), "");
    EXPECT_EQ(IPv4Number().text.GetView(), "0.0.0.0");
}

TEST(HostAddressTest, TextIsTheIdentityOfAnEndpoint) {
    HostAddress const address(IPv4Number("10.0.0.7"), 9961);
    EXPECT_EQ(address.text.GetView(), "10.0.0.7:9961");
    EXPECT_EQ(address.portText.GetView(), "9961");
    EXPECT_EQ(HostAddress(IPv4Number("127.0.0.1"), 0).text.GetView(), "127.0.0.1:0");
    EXPECT_EQ(HostAddress(IPv4Number("127.0.0.1"), 65535).text.GetView(), "127.0.0.1:65535");
    EXPECT_EQ(HostAddress().text.GetView(), "0.0.0.0:0");

    // One endpoint is built from text and the other from a number, yet both must compare equal.
    EXPECT_EQ(address, HostAddress(IPv4Number(htonl(0x0A000007)), 9961));
    EXPECT_FALSE(address == HostAddress(IPv4Number("10.0.0.7"), 9960));
    EXPECT_FALSE(address == HostAddress(IPv4Number("10.0.0.70"), 961));
}

TEST(HostAddressTest, SubnetBroadcastAddress) {
    struct Case {
        char const* address;
        char const* mask;
        char const* broadcast;
    };
    // In the third row the mask byte 240 has the inverse 15, and 5 | 15 is 15, hence
    // 172.16.15.255. A full mask leaves the address unchanged, and an empty one sets every bit.
    Case const cases[] = {
        {"192.168.1.20", "255.255.255.0", "192.168.1.255"},
        {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
        {"172.16.5.4", "255.255.240.0", "172.16.15.255"},
        {"127.0.0.1", "255.0.0.0", "127.255.255.255"},
        {"192.168.1.20", "255.255.255.255", "192.168.1.20"},
        {"192.168.1.20", "0.0.0.0", "255.255.255.255"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.address + std::string("/") + c.mask);
        IPv4Number const broadcast = GetSubnetBroadcastAddress(IPv4Number(c.address), IPv4Number(c.mask));
        EXPECT_EQ(broadcast.text.GetView(), c.broadcast);
        EXPECT_EQ(broadcast.number, IPv4Number(c.broadcast).number);
    }
}

}  // namespace
}  // namespace kesh
