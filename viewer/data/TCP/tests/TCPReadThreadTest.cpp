#include "viewer/data/TCP/TCPReadThread.h"

#include "kesh-network/HostAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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
        getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
        client = SocketTCP::CreateClientSocket(HostAddress(IPv4Number("127.0.0.1"), ntohs(address.sin_port)));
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
    return condition();
}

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

TEST(TCPReadThreadTest, UntakenBytesStopReadingNearTheBoundUntilTaken) {
    Peer peer;
    ASSERT_TRUE(peer.client);
    TCPReadThread reader(*peer.client);
    constexpr size_t kTotal = 48 * 1024 * 1024;
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
        std::vector<char> block(64 * 1024, 'x');
        while (sent < kTotal) {
            ssize_t const count = send(peer.connection, block.data(), block.size(), MSG_NOSIGNAL);
            if (count <= 0)
                return;
            sent += size_t(count);
        }
    });

    // Nothing is taken: the reader stops past the bound, and so does the sender.
    EXPECT_TRUE(Eventually([&] { return sent.load() > TCPReadThread::kMaxUntakenBytes; }));
    // Held once the sender makes no progress for a while: a whole second, as on a loaded
    // machine the read thread can be kept off the processor for a few hundred milliseconds,
    // and the sender then stalls on full socket buffers before the reader reaches the bound.
    size_t heldSent = 0;
    EXPECT_TRUE(Eventually([&] {
        size_t const before = sent.load();
        std::this_thread::sleep_for(1s);
        heldSent = sent.load();
        return heldSent == before;
    }));
    EXPECT_LT(heldSent, kTotal);
    std::vector<uint8_t> taken = reader.GetAvailableData({});
    EXPECT_GT(taken.size(), TCPReadThread::kMaxUntakenBytes);
    EXPECT_LE(taken.size(), TCPReadThread::kMaxUntakenBytes + TCPReadThread::kReadSize);

    // Taking lets it go on, to the next bound or the end of the data.
    size_t total = taken.size();
    while (total < kTotal && reader.GetDataReceivedEvent().WaitForTrigger(5000)) {
        taken = reader.GetAvailableData(std::move(taken));
        EXPECT_LE(taken.size(), TCPReadThread::kMaxUntakenBytes + TCPReadThread::kReadSize);
        total += taken.size();
    }
    EXPECT_EQ(total, kTotal);
    sender.join();
}

}  // namespace
}  // namespace kesh
