#include "viewer/data/Discovery/SocketTableLinux.h"

#include "kesh-network/HostAddress.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh {
namespace {

std::string Header() {
    return "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
}

std::string Row(char const* local, char const* remote, char const* state, char const* uid) {
    return std::string("   0: ") + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
           uid + "        0 11 1 0\n";
}

constexpr char const* kAny4 = "00000000:0000";
constexpr char const* kAny6 = "00000000000000000000000000000000:0000";

uint32_t Address(char const* text) {
    return IPv4Number(text).number;
}

HostAddress Endpoint(char const* text, uint16_t port) {
    return HostAddress(IPv4Number(text), port);
}

// Which listener takes an IPv4 connection: the one bound to the address, to every IPv4
// address or to the address's IPv4-mapped form; one on every IPv6 address only when there is
// none of those, since beside one of them another user's can only be IPv6-only. The other
// end of a connection has the owner of its row; a closed one has none.
TEST(SocketTableLinuxTest, ListenersAndConnectionEnds) {
    SocketTableLinux table;
    table.Append(Header() + Row("0100007F:1F90", kAny4, "0A", "1000") +  // 127.0.0.1:8080
                 Row("0200007F:1F90", kAny4, "0A", "65534") +           // 127.0.0.2:8080
                 Row("00000000:0016", kAny4, "0A", "0") +               // *:22
                 Row("0100007F:2710", "0100007F:9C40", "01", "1001") +   // 127.0.0.1:10000 <- :40000
                 Row("0100007F:9C40", "0100007F:2710", "06", "0") +      // and its closed client end
                 Row("0A000001:0050", kAny4, "0A", "1002") +            // 1.0.0.10:80
                 Row("0100007F:0BB8", kAny4, "0A", "33") +              // 127.0.0.1:3000
                 "a line that is no row\n");
    table.Append(Header() + Row("00000000000000000000000000000000:0BB8", kAny6, "0A", "34") +  // [::]:3000
                 Row("0000000000000000FFFF00000100007F:1389", kAny6, "0A", "35") +            // mapped :5001
                 Row("0000000000000000FFFF00000100007F:1389", "0000000000000000FFFF00000100007F:C350", "01",
                     "35") +                                                                // :5001 <- :50000
                 Row("00000000000000000000000000000000:1B58", kAny6, "0A", "36") +            // [::]:7000
                 Row("00000000000000000000000001000000:1F40", kAny6, "0A", "37"));            // [::1]:8000
    struct Case {
        char const* address;
        uint16_t port;
        std::optional<uid_t> owner;
    };
    Case const cases[] = {
        {"127.0.0.1", 8080, 1000},       {"127.0.0.2", 8080, 65534},     {"127.0.0.3", 8080, std::nullopt},
        {"127.0.0.1", 22, 0},            {"192.168.1.5", 22, 0},         {"127.0.0.1", 10000, std::nullopt},
        {"127.0.0.1", 80, std::nullopt}, {"1.0.0.10", 80, 1002},         {"127.0.0.1", 3000, 33},
        {"127.0.0.1", 5001, 35},         {"127.0.0.1", 7000, 36},        {"127.0.0.1", 8000, std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        EXPECT_EQ(table.FindListenerOwner(Address(c.address), c.port), c.owner);
    }

    EXPECT_EQ(table.FindConnectionOwner(Endpoint("127.0.0.1", 10000), Endpoint("127.0.0.1", 40000)), 1001u);
    EXPECT_EQ(table.FindConnectionOwner(Endpoint("127.0.0.1", 40000), Endpoint("127.0.0.1", 10000)), std::nullopt);
    EXPECT_EQ(table.FindConnectionOwner(Endpoint("127.0.0.1", 5001), Endpoint("127.0.0.1", 50000)), 35u);
    EXPECT_EQ(table.FindConnectionOwner(Endpoint("127.0.0.1", 8080), Endpoint("127.0.0.1", 40000)), std::nullopt);
}

// A datagram's sender is known only when every socket that can send from its address and
// port is one user's.
TEST(SocketTableLinuxTest, SendersOfDatagrams) {
    SocketTableLinux table;
    table.Append(Header() + Row("00000000:26E8", kAny4, "07", "1000") +   // two programs on *:9960
                 Row("00000000:26E8", kAny4, "07", "1000") +              //
                 Row("0200007F:26E8", kAny4, "07", "65534") +             // 127.0.0.2:9960
                 Row("0100007F:C350", kAny4, "07", "65534"));             // 127.0.0.1:50000
    table.Append(Header() + Row("00000000000000000000000000000000:C351", kAny6, "07", "65534"));  // [::]:50001
    struct Case {
        char const* address;
        uint16_t port;
        std::optional<uid_t> owner;
    };
    Case const cases[] = {
        {"127.0.0.1", 9960, 1000},  {"127.0.0.2", 9960, std::nullopt}, {"127.0.0.1", 50000, 65534},
        {"127.0.0.1", 50001, 65534}, {"127.0.0.1", 50002, std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
        EXPECT_EQ(table.FindSenderOwner(Address(c.address), c.port), c.owner);
    }
}

}  // namespace
}  // namespace kesh
