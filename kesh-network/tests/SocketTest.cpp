/*
 * Exercises the TCP and UDP socket classes and the address conversion, mostly over real loopback
 * sockets. The TCP tests connect a client to a Listener and, where data matters, accept the other
 * end as a plain descriptor, which they use to produce data, an orderly end or a reset for the
 * client to read. The UDP tests send between sockets of the class under test. A LogCapture gathers
 * log texts while it lives, so the place where it is created or cleared decides which calls its
 * counts cover.
 */
#include "kesh-network/HostAddress.h"
#include "kesh-network/Socket/SocketTCP.h"
#include "kesh-network/Socket/SocketUDP.h"
#include "kesh-network/Socket/SocketUtils.h"
#include "kesh-core/tests/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace kesh {
namespace {

// A plain listening socket on a loopback port that the system chooses.
class Listener {
public:
    // Port 0 in the zeroed address lets the system choose, and getsockname then reads the choice
    // back into the same structure. If any step fails, `port` stays 0.
    explicit Listener(int backlog = 8) {
        handle = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(handle, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(handle, backlog) != 0 ||
            getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
    }
    ~Listener() { close(handle); }

    HostAddress GetAddress() const { return HostAddress(IPv4Number("127.0.0.1"), port); }
    int Accept() { return accept(handle, nullptr, nullptr); }

    int handle = -1;
    uint16_t port = 0;
};

HostAddress UnusedLoopbackPort() {
    // A port that was free a moment ago and that nothing listens on.
    Listener listener;
    // The address is built before the destructor closes the listener. Once that has closed, a
    // connect to the port is refused at once instead of waiting.
    return listener.GetAddress();
}

TEST(SocketTCPTest, ConnectFailuresAreOneErrorLine) {
    test::LogCapture log;
    EXPECT_EQ(SocketTCP::CreateClientSocket(UnusedLoopbackPort()), nullptr);
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_NE(log.texts[0].find("Could not connect to server. (Connection refused)"), std::string::npos)
        << log.texts[0];

    // A host that does not complete the connection: the listener takes no connection beyond
    // its queue, so further attempts wait. Connecting gives up after its time-out instead of
    // the system's minutes.
    Listener full(0);
    // These two attempts fill the queue. Their results are not checked, and either may have logged
    // a failure, so the log is cleared before the attempt that counts.
    auto first = SocketTCP::CreateClientSocket(full.GetAddress(), 1000);
    auto second = SocketTCP::CreateClientSocket(full.GetAddress(), 1000);
    log.texts.clear();
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(SocketTCP::CreateClientSocket(full.GetAddress(), 300), nullptr);
    // The attempt was given 300 ms; the bound of 3 s leaves room for a slow machine and still
    // tells its own time-out from the system's.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_NE(log.texts[0].find("Could not connect to server. (Connection timed out)"), std::string::npos)
        << log.texts[0];
}

TEST(SocketTCPTest, ReadReportsDataNothingClosedAndReset) {
    Listener listener;
    auto client = SocketTCP::CreateClientSocket(listener.GetAddress());
    ASSERT_NE(client, nullptr);
    int const server = listener.Accept();
    ASSERT_GE(server, 0);

    char buffer[16];
    // Read cannot return 99 bytes into a buffer of 16, so the 0 checked below must come from the
    // call. An idle connection is Ok with no bytes, which keeps it distinct from Closed.
    size_t received = 99;
    EXPECT_EQ(client->Read(buffer, sizeof(buffer), received), SocketTCP::ReadResult::Ok);
    EXPECT_EQ(received, 0u);
    EXPECT_FALSE(client->WaitForReadable(0));

    ASSERT_EQ(write(server, "abc", 3), 3);
    // Without this wait Read could run before the bytes arrive and answer Ok with 0, as it did
    // above.
    ASSERT_TRUE(client->WaitForReadable(2000));
    EXPECT_EQ(client->Read(buffer, sizeof(buffer), received), SocketTCP::ReadResult::Ok);
    EXPECT_EQ(std::string(buffer, received), "abc");

    close(server);
    ASSERT_TRUE(client->WaitForReadable(2000));
    received = 99;
    EXPECT_EQ(client->Read(buffer, sizeof(buffer), received), SocketTCP::ReadResult::Closed);
    EXPECT_EQ(received, 0u);

    // A reset connection: the peer closes with unread data and lingering off.
    auto resetClient = SocketTCP::CreateClientSocket(listener.GetAddress());
    ASSERT_NE(resetClient, nullptr);
    int const resetServer = listener.Accept();
    // Lingering switched on with a time of zero makes close drop the connection with a reset. The
    // plain close above ended it in order, which is why that read gave Closed and this one gives
    // Error.
    linger const abort{1, 0};
    setsockopt(resetServer, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    close(resetServer);
    ASSERT_TRUE(resetClient->WaitForReadable(2000));
    // Created only now, so the single line counted below belongs to Read. The 77 must survive the
    // call: an error leaves the count untouched.
    test::LogCapture log;
    received = 77;
    EXPECT_EQ(resetClient->Read(buffer, sizeof(buffer), received), SocketTCP::ReadResult::Error);
    EXPECT_EQ(received, 77u);
    EXPECT_EQ(log.texts.size(), 1u);
}

// Another thread ends a read thread's connection with Shutdown; the read thread sees the end,
// closes the socket itself, and stops instead of spinning.
TEST(SocketTCPTest, ShutdownFromAnotherThreadEndsTheReader) {
    Listener listener;
    auto client = SocketTCP::CreateClientSocket(listener.GetAddress());
    ASSERT_NE(client, nullptr);
    int const server = listener.Accept();

    // The reader thread writes both variables without a lock. This thread looks at them only after
    // join, which orders the accesses.
    int passes = 0;
    SocketTCP::ReadResult last = SocketTCP::ReadResult::Ok;
    std::thread reader([&] {
        char buffer[64];
        while (true) {
            ++passes;
            if (!client->WaitForReadable(5))
                continue;
            size_t received = 0;
            last = client->Read(buffer, sizeof(buffer), received);
            if (last != SocketTCP::ReadResult::Ok)
                break;
        }
        client->Close();
    });
    // Long enough for about ten waits of 5 ms, so the shutdown meets a reader that is already
    // looping.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client->Shutdown();
    reader.join();
    EXPECT_EQ(last, SocketTCP::ReadResult::Closed);
    EXPECT_EQ(client->GetDescriptor(), -1);
    // Waits of 5 ms for about 50 ms, not thousands of empty passes.
    EXPECT_LT(passes, 100);
    client->Shutdown();  // after the close: nothing happens
    EXPECT_EQ(client->Close(), -1);
    close(server);
}

TEST(SocketUDPTest, BindingSharedAndExclusivePorts) {
    // `any` has to stay alive to the end: it holds the port that `shared` then joins and that the
    // exclusive socket must fail to get.
    auto any = SocketUDP::Create(nullptr, false);
    ASSERT_NE(any, nullptr);
    uint16_t const port = any->GetLocalPort();
    EXPECT_NE(port, 0);

    std::string const portText = std::to_string(port);
    auto shared = SocketUDP::Create(portText.c_str(), false);
    EXPECT_NE(shared, nullptr);

    test::LogCapture log;
    EXPECT_EQ(SocketUDP::Create(portText.c_str(), true), nullptr);
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_NE(log.texts[0].find("Could not bind server's socket, error: Address already in use."), std::string::npos)
        << log.texts[0];
}

TEST(SocketUDPTest, DatagramsAndTheirSenders) {
    auto receiver = SocketUDP::Create(nullptr, true);
    auto sender = SocketUDP::Create(nullptr, true);
    ASSERT_TRUE(receiver && sender);
    HostAddress const destination(IPv4Number("127.0.0.1"), receiver->GetLocalPort());

    char buffer[32];
    // Both reads that answer false must leave this 5 as it is; it is checked after the second.
    size_t received = 5;
    HostAddress from;
    EXPECT_FALSE(receiver->ReadFrom(buffer, sizeof(buffer), received, from));

    // An empty datagram reads like an empty queue; the next one is read whole.
    EXPECT_TRUE(sender->WriteTo("", 0, destination));
    EXPECT_TRUE(sender->WriteTo("hello", 5, destination));
    ASSERT_TRUE(receiver->WaitForReadable(2000));
    // This read takes the empty datagram off the queue although it answers false. Otherwise
    // "hello" would never come to the front.
    EXPECT_FALSE(receiver->ReadFrom(buffer, sizeof(buffer), received, from));
    EXPECT_EQ(received, 5u);
    ASSERT_TRUE(receiver->WaitForReadable(2000));
    ASSERT_TRUE(receiver->ReadFrom(buffer, sizeof(buffer), received, from));
    EXPECT_EQ(std::string(buffer, received), "hello");
    EXPECT_EQ(from.text.GetStdString(), "127.0.0.1:" + std::to_string(sender->GetLocalPort()));

    // No name server is ever asked, and a destination that is no address is no message.
    test::LogCapture log;
    EXPECT_FALSE(sender->WriteTo("x", 1, HostAddress(IPv4Number("no.such.host"), 9)));
    EXPECT_FALSE(sender->WriteTo("x", 1, HostAddress(IPv4Number("localhost"), 9)));
    EXPECT_TRUE(log.texts.empty());
}

TEST(SocketUtilsTest, SocketAddressToHostAddress) {
    sockaddr_storage storage{};
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(storage);
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(9960);
    ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    HostAddress out;
    ASSERT_TRUE(SocketUtils::SocketAddressToHostAddress(reinterpret_cast<sockaddr const&>(storage), out));
    EXPECT_EQ(out.text.GetView(), "127.0.0.1:9960");
    EXPECT_EQ(out.port, 9960);

    struct Case {
        sa_family_t family;
        char const* warning;
    };
    Case const cases[] = {{AF_INET6, "SocketAddressToHostAddress: IPv6 socket addresses are not supported."},
                          {AF_UNIX, "SocketAddressToHostAddress: Unable to convert socket address, unhandled socket family."}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.family);
        test::LogCapture log;
        // Only the family is set, so the refusal rests on it alone. `out` still holds the result
        // of the IPv4 conversion and must keep it.
        storage = {};
        storage.ss_family = c.family;
        EXPECT_FALSE(SocketUtils::SocketAddressToHostAddress(reinterpret_cast<sockaddr const&>(storage), out));
        EXPECT_EQ(out.text.GetView(), "127.0.0.1:9960");
        ASSERT_EQ(log.texts.size(), 1u);
        EXPECT_EQ(log.texts[0], c.warning);
    }
}

}  // namespace
}  // namespace kesh
