/*
 * Feeds fixed text in the layout of Linux's /proc/net/tcp and tcp6 to the table reader and checks
 * which user it names for each port. Both tables go into one map, so a port's final entry depends
 * on the IPv4 and IPv6 rows together.
 */
#include "viewer/data/Discovery/ListeningPortOwnersLinux.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

// Only listening sockets that a connection to 127.0.0.1 reaches name an owner; a port that
// sockets of two users listen on names none.
TEST(ListeningPortOwnersLinuxTest, ReadsTheOwnersOfListeningPortsOnTheLoopBack) {
    char const* const tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1 0\n"
        "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12 1 0\n"
        "   2: 0100007F:2710 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1001        0 13 1 0\n"
        "   3: 0A000001:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1002        0 14 1 0\n"
        "   4: 0100007F:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000    33        0 15 1 0\n";
    char const* const tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:0BB8 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000    34        0 16 1 0\n"
        "   1: 0000000000000000FFFF00000100007F:1389 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000    35        0 17 1 0\n";
    // A missing key means no matching listener; a key with an empty value means listeners of
    // different users.
    std::unordered_map<uint16_t, std::optional<uid_t>> owners;
    ListeningPortOwnersLinux::ReadTable(tcp, owners);
    ListeningPortOwnersLinux::ReadTable(tcp6, owners);
    struct Case {
        uint16_t port;
        bool listed;
        std::optional<uid_t> owner;
    };
    Case const cases[] = {
        {8080, true, 1000},
        {22, true, 0},
        {10000, false, std::nullopt},  // a connection, not a listener
        {80, false, std::nullopt},     // on another address only
        {3000, true, std::nullopt},    // two users
        {5001, true, 35},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.port);
        auto const found = owners.find(c.port);
        // Must be an ASSERT: it leaves the test when a listed port is missing, before the end
        // iterator would be dereferenced below.
        ASSERT_EQ(found != owners.end(), c.listed);
        if (c.listed) {
            EXPECT_EQ(found->second, c.owner);
        }
    }
}

}  // namespace
}  // namespace kesh
