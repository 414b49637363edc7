/*
 * Tests a reader thread against a real TCP connection on the loopback address. Peer owns both
 * ends: the test writes to the accepted one, and a TCPReadThread reads from the client one.
 * Received bytes are collected by waiting on the reader's event and then draining its buffer. In
 * each test the reader is declared after the Peer, so it is destroyed while the socket it was
 * given still exists.
 */
#include "viewer/data/TCP/TCPReadThread.h"

#include "viewer/data/TCP/tests/TCPStreamBuilder.h"

#include "kesh-network/HostAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

using namespace std::chrono_literals;

// A loopback listener whose accepted end the test writes to.
class Peer {
public:
    Peer() {
        listening = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(listening, reinterpret_cast<sockaddr*>(&address), length);
        listen(listening, 1);
        // The port was left at zero in bind, so the kernel picks a free one; it has to be read
        // back before the client can connect.
        getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
        client = SocketTCP::CreateClientSocket(HostAddress(IPv4Number("127.0.0.1"), ntohs(address.sin_port)));
        // One thread can do both ends because the kernel completes the connect from the listen
        // backlog before accept is called.
        connection = accept(listening, nullptr, nullptr);
    }
    ~Peer() {
        CloseConnection();
        close(listening);
    }
    void Send(std::string const& bytes) { ASSERT_EQ(send(connection, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }
    void CloseConnection() {
        if (connection != -1)
            close(connection);
        // Marks the descriptor as closed, so the destructor does not close it again after a test
        // already has.
        connection = -1;
    }

    int listening = -1;
    int connection = -1;
    std::unique_ptr<SocketTCP> client;
};

template <typename Condition>
bool Eventually(Condition condition) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        if (condition())
            return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last check, so a condition that came true during the final sleep still counts.
    return condition();
}

// TCP may join or split what was sent, so this loops on the byte count, not on the number of
// sends. A wait that runs out ends the loop, and the short result then fails the caller's
// comparison instead of hanging.
std::string TakeUntil(TCPReadThread& reader, size_t size) {
    std::string taken;
    std::vector<uint8_t> spare;
    while (taken.size() < size && reader.GetDataReceivedEvent().WaitForTrigger(5000)) {
        spare = reader.GetAvailableData(std::move(spare));
        taken.append(spare.begin(), spare.end());
    }
    return taken;
}

TEST(TCPReadThreadTest, BytesArriveInOrderUntilThePeerClosesThenTheThreadEnds) {
    Peer peer;
    ASSERT_TRUE(peer.client);
    TCPReadThread reader(*peer.client);
    peer.Send("first ");
    peer.Send("second");
    EXPECT_EQ(TakeUntil(reader, 12), "first second");
    EXPECT_EQ(reader.GetLastReadResult(), SocketTCP::ReadResult::Ok);

    peer.CloseConnection();
    // The end wakes the consumer; the thread closes its socket and runs no more.
    EXPECT_TRUE(reader.GetDataReceivedEvent().WaitForTrigger(5000));
    EXPECT_TRUE(Eventually([&] { return !reader.IsRunning(); }));
    EXPECT_EQ(reader.GetLastReadResult(), SocketTCP::ReadResult::Closed);
    EXPECT_EQ(peer.client->GetDescriptor(), -1);
    EXPECT_TRUE(reader.GetAvailableData({}).empty());
}

TEST(TCPReadThreadTest, ShutdownByAnotherThreadEndsTheReaderWhichClosesTheSocket) {
    Peer peer;
    ASSERT_TRUE(peer.client);
    TCPReadThread reader(*peer.client);
    peer.client->Shutdown();
    EXPECT_TRUE(Eventually([&] { return !reader.IsRunning(); }));
    EXPECT_EQ(reader.GetLastReadResult(), SocketTCP::ReadResult::Closed);
    EXPECT_EQ(peer.client->GetDescriptor(), -1);
}

TEST(TCPReadThreadTest, UntakenBytesNeverStopTheReadingBelowTheBound) {
    Peer peer;
    ASSERT_TRUE(peer.client);
    TCPReadThread reader(*peer.client);
    // Whole markers of 64 bytes, three times what the reading once held back at.
    test::TCPStreamBuilder block;
    // Each marker is 3 + 7 + 53 + 1 = 64 bytes, so the block ends at exactly 65536 bytes, on a
    // record boundary.
    while (block.bytes.size() < 64 * 1024)
        block.Marker(1000, std::string(53, 'm'));
    constexpr size_t kTotal = 48 * 1024 * 1024;
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        while (sent < kTotal) {
            // With MSG_NOSIGNAL a broken connection comes back as an error here rather than a
            // SIGPIPE that would end the test process.
            ssize_t const count = send(peer.connection, block.bytes.data(), block.bytes.size(), MSG_NOSIGNAL);
            if (count <= 0)
                return;
            sent += size_t(count);
        }
    });

    // Nothing is taken, yet the sender is never held: the reader takes every byte in.
    EXPECT_TRUE(Eventually([&] { return sent.load() >= kTotal; }));
    if (sent < kTotal)
        shutdown(peer.connection, SHUT_RDWR);  // lets a held sender go
    // After the join the sent count is final, so the loop below has a fixed target.
    sender.join();
    size_t total = 0;
    std::vector<uint8_t> taken;
    while (total < sent && reader.GetDataReceivedEvent().WaitForTrigger(5000)) {
        taken = reader.GetAvailableData(std::move(taken));
        total += taken.size();
    }
    EXPECT_EQ(total, sent.load());
    EXPECT_EQ(reader.GetDroppedRecords(), 0u);
}

}  // namespace
}  // namespace kesh
