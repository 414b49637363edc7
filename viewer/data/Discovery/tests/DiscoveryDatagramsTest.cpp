/*
 * Checks how a received discovery datagram becomes a hello or a bye, and which bytes are refused
 * instead. One helper builds hellos byte by byte; the tests parse its result as it stands, or
 * first cut, extend or alter a copy to break the layout. Parsing yields an optional, so a hello is
 * asserted to be there before its fields are read.
 */
#include "viewer/data/Discovery/DiscoveryDatagrams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kesh {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Hello(std::string const& host, std::string const& app, uint32_t version = 0x02000000) {
    // Braces make this one byte of value 2, the hello type; parentheses would make two zero bytes.
    Bytes bytes{2};
    // The version goes low byte first: 0x03000000 becomes 00 00 00 03.
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(version >> (8 * i)));
    bytes.insert(bytes.end(), host.begin(), host.end());
    bytes.push_back(0);
    bytes.insert(bytes.end(), app.begin(), app.end());
    bytes.push_back(0);
    Bytes const tail{0x34, 0x12, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};  // port 0x1234, pid 0x010203040506
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

TEST(DiscoveryDatagramsTest, WellFormedHelloAndBye) {
    std::optional<DiscoveryHello> const hello = DiscoveryDatagrams::ParseHello(Hello("box", "Game", 0x03000000));
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->version, 0x03000000u);
    EXPECT_EQ(hello->hostName.GetView(), "box");
    EXPECT_EQ(hello->applicationName.GetView(), "Game");
    EXPECT_EQ(hello->port, 0x1234);
    EXPECT_EQ(hello->processID, 0x010203040506u);

    // Empty names and names of exactly 64 bytes are what a library may send.
    EXPECT_TRUE(DiscoveryDatagrams::ParseHello(Hello("", "")));
    // With both names at the limit the datagram has 1 + 4 + 65 + 65 + 8 = 143 bytes.
    std::optional<DiscoveryHello> const longest =
        DiscoveryDatagrams::ParseHello(Hello(std::string(64, 'h'), std::string(64, 'a')));
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->applicationName.GetNumBytes(), 64u);

    // The port is the last two of the seven bytes, low byte first, so 0x61 0x1E reads as 0x1E61.
    EXPECT_EQ(DiscoveryDatagrams::ParseBye(Bytes{11, 0, 0, 0, 2, 0x61, 0x1E}), 0x1E61);
}

TEST(DiscoveryDatagramsTest, MalformedDatagramsAreRefused) {
    Bytes const hello = Hello("box", "Game");
    Bytes withoutLastByte(hello.begin(), hello.end() - 1);
    Bytes withExtraByte = hello;
    withExtraByte.push_back(0);
    Bytes noNULs = hello;
    // Starts past the type and version, whose zero bytes must stay; the tail holds no zero, so
    // just the two name terminators change.
    std::replace(noNULs.begin() + 5, noNULs.end(), uint8_t{0}, uint8_t{'x'});
    Bytes hostWithoutNUL(hello.begin(), hello.begin() + 8);  // ends inside the host name
    Bytes helloOfByeType = hello;
    helloOfByeType[0] = 11;
    struct Case {
        char const* name;
        Bytes datagram;
    };
    // The shortest hello, with both names empty, has 1 + 4 + 1 + 1 + 8 = 15 bytes, so the cut at
    // 14 is one too few. The 300-byte case is filled with 2, which keeps its type byte right.
    Case const helloCases[] = {
        {"empty", {}},
        {"type alone", {2}},
        {"fixed part cut short", Bytes(hello.begin(), hello.begin() + 14)},
        {"last byte missing", withoutLastByte},
        {"trailing byte", withExtraByte},
        {"no NUL anywhere", noNULs},
        {"ends in the host name", hostWithoutNUL},
        {"host name of 65 bytes", Hello(std::string(65, 'h'), "a")},
        {"application name of 65 bytes", Hello("h", std::string(65, 'a'))},
        {"longer than any hello", Bytes(300, 2)},
        {"other type", helloOfByeType},
    };
    for (Case const& c : helloCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(DiscoveryDatagrams::ParseHello(c.datagram));
    }
    Case const byeCases[] = {
        {"empty", {}},
        {"six bytes", {11, 0, 0, 0, 2, 0x61}},
        {"eight bytes", {11, 0, 0, 0, 2, 0x61, 0x1E, 0}},
        {"hello type", {2, 0, 0, 0, 2, 0x61, 0x1E}},
    };
    for (Case const& c : byeCases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(DiscoveryDatagrams::ParseBye(c.datagram));
    }
}

TEST(DiscoveryDatagramsTest, NamesBecomeValidUTF8) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Each byte outside a well-formed sequence becomes its own U+FFFD (EF BF BD), so the three
    // surrogate bytes give three. Literals are split where a following b or e would be read as one
    // more hex digit of the escape.
    Case const cases[] = {
        {"plain", "plain"},
        {"gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},          // a character split by the 64-byte cut
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a UTF-16 surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
        {"\x80x", "\xEF\xBF\xBDx"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::optional<DiscoveryHello> const hello = DiscoveryDatagrams::ParseHello(Hello(c.bytes, c.bytes));
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->hostName.GetStdString(), c.text);
        EXPECT_EQ(hello->applicationName.GetStdString(), c.text);
    }
}

}  // namespace
}  // namespace kesh
