/*
 * Exercises TCP and UDP sockets over loopback, along with the address helpers beneath them. Tests
 * that open sockets first require a private network, and let the system choose ports that they
 * then read back, so no fixed port has to be free. The TCP tests mostly start from a connected
 * pair and follow one end while the other writes, closes, vanishes or stops reading.
 */
#include "VeApi/Internal/Output/Internal/SocketPimpl.h"
#include "VeApi/Internal/Output/Internal/SocketTCP.h"
#include "VeApi/Internal/Output/Internal/SocketUDP.h"
#include "VeApi/Internal/Output/Internal/SocketUtils.h"
#include "tests/support/NetworkSandbox.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// Takes what follows the last colon, which also suits an IPv6 text such as "::1:80". Without a
// colon the whole text comes back, since npos + 1 wraps to 0.
std::string PortOf(Socket const& socket) {
    std::string address;
    EXPECT_TRUE(socket.GetLocalAdress(address));
    return address.substr(address.rfind(':') + 1);
}

// A listening socket and both ends of one connection to it over loopback.
struct ConnectedPair {
    // A constructor can't report failure, so a step that fails leaves its pointer null and the
    // test must check IsConnected() before using the ends. The wait is bounded so that a missing
    // connection can't hang the test in Accept.
    ConnectedPair() {
        listener = SocketTCP::CreateServerSocket("0", 1);
        if (!listener)
            return;
        client = SocketTCP::CreateClientSocket("127.0.0.1:" + PortOf(*listener));
        std::string peer;
        if (listener->WaitForAvailableRead(5000))
            server = listener->Accept(peer);
    }
    bool IsConnected() const { return listener && client && server; }

    std::unique_ptr<SocketTCP> listener;
    std::unique_ptr<SocketTCP> client;
    std::unique_ptr<SocketTCP> server;
};

TEST(SocketTest, BuildAddressSplitsHostAndPort) {
    struct Case {
        char const* text;
        char const* expected;  // null: no address
    };
    // The host ends at the first colon and the port starts after the last, so the "x" between them
    // is dropped. An empty host means every interface, while a text without a colon gives no
    // address.
    Case const cases[] = {
        {"localhost", nullptr},
        {":9960", "0.0.0.0:9960"},
        {"127.0.0.1:9961", "127.0.0.1:9961"},
        {"127.0.0.1:x:9961", "127.0.0.1:9961"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        SocketPimpl::AddressList list = SocketPimpl::BuildAddress(c.text, SOCK_DGRAM, IPPROTO_UDP);
        if (c.expected == nullptr) {
            EXPECT_EQ(list, nullptr);
            continue;
        }
        ASSERT_NE(list, nullptr);
        std::string address;
        ASSERT_TRUE(SocketUtils::SocketAddressToHostAddress(*list->ai_addr, address));
        EXPECT_EQ(address, c.expected);
    }
}

TEST(SocketTest, SocketAddressToHostAddressByFamily) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(9961);
    inet_pton(AF_INET, "127.0.0.1", &ipv4.sin_addr);
    std::string address;
    ASSERT_TRUE(SocketUtils::SocketAddressToHostAddress(reinterpret_cast<sockaddr const&>(ipv4), address));
    EXPECT_EQ(address, "127.0.0.1:9961");

    sockaddr_in6 ipv6{};
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(80);
    inet_pton(AF_INET6, "::1", &ipv6.sin6_addr);
    ASSERT_TRUE(SocketUtils::SocketAddressToHostAddress(reinterpret_cast<sockaddr const&>(ipv6), address));
    // The IPv6 address is written without brackets, so only the last colon separates the port.
    EXPECT_EQ(address, "::1:80");

    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    // A known text shows that a family other than IPv4 and IPv6 fails without touching the output.
    address = "unchanged";
    EXPECT_FALSE(SocketUtils::SocketAddressToHostAddress(reinterpret_cast<sockaddr const&>(local), address));
    EXPECT_EQ(address, "unchanged");
}

TEST(SocketTest, ServerOnSystemChosenPortListensOnEveryInterface) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    std::unique_ptr<SocketTCP> server = SocketTCP::CreateServerSocket("0", 1);
    ASSERT_NE(server, nullptr);
    std::string address;
    ASSERT_TRUE(server->GetLocalAdress(address));
    EXPECT_EQ(address.rfind("0.0.0.0:", 0), 0u) << address;
    EXPECT_NE(PortOf(*server), "0");
    // Nobody connects: no connection waits.
    EXPECT_FALSE(server->WaitForAvailableRead(0));
}

TEST(SocketTest, SharedUdpPortsUnlessExclusive) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    std::unique_ptr<SocketUDP> first = SocketUDP::Create(nullptr, false);
    ASSERT_NE(first, nullptr);
    std::string const port = PortOf(*first);
    // Two sockets that both allow sharing can hold the same port at once.
    std::unique_ptr<SocketUDP> second = SocketUDP::Create(port.c_str(), false);
    EXPECT_NE(second, nullptr);

    std::unique_ptr<SocketUDP> exclusive = SocketUDP::Create(nullptr, true);
    ASSERT_NE(exclusive, nullptr);
    std::string const exclusivePort = PortOf(*exclusive);
    EXPECT_EQ(SocketUDP::Create(exclusivePort.c_str(), true), nullptr);
    // The error number is read right after the failed call, before another call can replace it.
    EXPECT_EQ(Socket::GetLastErrorNumber(), EADDRINUSE) << Socket::GetLastErrorMessage();
}

TEST(SocketTest, UdpDatagramRoundTrip) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    std::unique_ptr<SocketUDP> receiver = SocketUDP::Create(nullptr, true);
    std::unique_ptr<SocketUDP> sender = SocketUDP::Create(nullptr, true);
    ASSERT_TRUE(receiver && sender);
    char buffer[64];
    unsigned long received = 0;
    std::string from;
    // Reading a datagram fails when none is waiting, unlike the TCP Read, which then succeeds with
    // zero bytes.
    EXPECT_FALSE(receiver->ReadFrom(buffer, sizeof(buffer), received, from)) << "nothing is waiting";

    EXPECT_FALSE(sender->WriteTo("x", 1, "no colon"));
    ASSERT_TRUE(sender->WriteTo("abc", 3, "127.0.0.1:" + PortOf(*receiver)));
    ASSERT_TRUE(receiver->WaitForAvailableRead(5000));
    ASSERT_TRUE(receiver->ReadFrom(buffer, sizeof(buffer), received, from));
    // The buffer isn't ended by a zero, so the received count gives the length.
    EXPECT_EQ(std::string(buffer, received), "abc");
    EXPECT_EQ(from, "127.0.0.1:" + PortOf(*sender));
    EXPECT_TRUE(sender->SetBroadcastSupported(true));
}

TEST(SocketTest, ReadTellsNothingWaitingFromClosedPeer) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    ConnectedPair pair;
    ASSERT_TRUE(pair.IsConnected());
    char buffer[16];
    // Starts at 99 so that the zero below must come from Read itself.
    unsigned long received = 99;
    EXPECT_TRUE(pair.server->Read(buffer, sizeof(buffer), received));
    EXPECT_EQ(received, 0u);

    EXPECT_TRUE(pair.client->Write(nullptr, 0, 1000)) << "an empty write sends nothing";
    ASSERT_TRUE(pair.client->Write("hey", 3, 1000));
    ASSERT_TRUE(pair.server->WaitForAvailableRead(5000));
    ASSERT_TRUE(pair.server->Read(buffer, sizeof(buffer), received));
    EXPECT_EQ(std::string(buffer, received), "hey");

    pair.client->Close();
    // The peer's close makes the socket readable, so the wait succeeds; the failed Read is what
    // tells the end of the connection from mere silence.
    ASSERT_TRUE(pair.server->WaitForAvailableRead(5000));
    received = 99;
    EXPECT_FALSE(pair.server->Read(buffer, sizeof(buffer), received));
    EXPECT_EQ(received, 0u);
}

TEST(SocketTest, WriteToGonePeerFailsWithoutSignal) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    ConnectedPair pair;
    ASSERT_TRUE(pair.IsConnected());
    pair.client.reset();
    std::vector<char> const data(64 * 1024, 'x');
    // The first write may still be taken by the system; a later one meets the reset. SIGPIPE
    // would end the test binary here.
    bool failed = false;
    for (int i = 0; i < 100 && !failed; ++i)
        failed = !pair.server->Write(data.data(), data.size(), 1000);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(pair.server->Write("x", 1, 1000)) << "a failed write closes the socket";
}

TEST(SocketTest, WriteGivesUpOnAPeerThatStopsReading) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    ConnectedPair pair;
    ASSERT_TRUE(pair.IsConnected());
    // Small buffers at both ends hold far less than the 8 MiB written, so the write is bound to
    // stall while the client doesn't read.
    pair.server->SetSendBufferSize(4096);
    pair.client->SetReadBufferSize(4096);
    std::vector<char> const data(8 * 1024 * 1024, 'x');

    // 1. The client doesn't read: the write stalls and gives up after its limit, leaving the
    //    writer's thread to other work while it waits.
    unsigned long sent = 0;
    int waits = 0;
    // The limit is 100 ms, with no deadline to watch; sent receives the bytes handed over, and the
    // callback counts the waits.
    EXPECT_FALSE(pair.server->Write(data.data(), data.size(), 100, nullptr, &sent, [&waits] { ++waits; }));
    EXPECT_GT(waits, 0);
    EXPECT_EQ(Socket::GetLastErrorNumber(), ETIMEDOUT);
    EXPECT_FALSE(pair.server->WaitForAvailableWrite(0)) << "the stalled socket is closed";
    // What the write says it handed over reaches a client that reads on, to the last byte,
    // and nothing more: a writer counts what it lost by it.
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, data.size());
    unsigned long read = 0;
    std::vector<char> buffer(64 * 1024);
    // Adds up each read until the server's closed end makes Read fail, which leaves the loop
    // before the count is added again. If 100,000 bytes were sent, reads of 65,536 and 34,464
    // would make up the total.
    for (unsigned long received = 0; pair.client->WaitForAvailableRead(5000); read += received) {
        if (!pair.client->Read(buffer.data(), buffer.size(), received))
            break;
    }
    EXPECT_EQ(read, sent);

    // 2. A deadline set while the write stalls ends it long before its limit.
    ConnectedPair second;
    ASSERT_TRUE(second.IsConnected());
    // Shared by two threads, hence atomic: the stopper sets it while the write is already waiting,
    // so the write has to look at it again as it waits.
    std::atomic<int64_t> giveUpAt{SocketTCP::kNoDeadline};
    std::thread stopper([&giveUpAt] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The deadline is a count of the steady clock's own ticks; the present moment has passed
        // by the time the writer sees it.
        giveUpAt = std::chrono::steady_clock::now().time_since_epoch().count();
    });
    auto const start = std::chrono::steady_clock::now();
    // The limit of 3,600,000 ms is an hour, so an end within a minute can only come from the
    // deadline. ECANCELED tells it from the ETIMEDOUT of a spent limit.
    EXPECT_FALSE(second.server->Write(data.data(), data.size(), 3'600'000, &giveUpAt));
    EXPECT_EQ(Socket::GetLastErrorNumber(), ECANCELED);
    // The checks since the thread began are EXPECT ones, which go on after a failure. An ASSERT
    // would return past this join, and destroying a thread still joinable ends the program.
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

TEST(SocketTest, BufferSizesAndHostName) {
    KESH_REQUIRE_PRIVATE_NETWORK();
    ConnectedPair pair;
    ASSERT_TRUE(pair.IsConnected());
    EXPECT_TRUE(pair.server->SetSendBufferSize(65536));
    // At least the size asked for, not exactly it, as the system may grant more: Linux doubles the
    // value.
    EXPECT_GE(pair.server->GetSendBufferSize(), 65536u);
    EXPECT_TRUE(pair.server->SetReadBufferSize(65536));
    EXPECT_GE(pair.server->GetReadBufferSize(), 65536u);
    pair.server->Close();
    // Once closed, a socket reports size 0, refuses a new size and returns -1 from a second Close.
    EXPECT_EQ(pair.server->GetSendBufferSize(), 0u);
    EXPECT_FALSE(pair.server->SetSendBufferSize(1024));
    EXPECT_EQ(pair.server->Close(), -1);

    std::optional<std::string> const name = SocketUtils::GetHostName();
    // The name may be absent, which is no failure here; one that is given must not be empty.
    if (name) {
        EXPECT_FALSE(name->empty());
    }
}

}  // namespace
}  // namespace kesh
