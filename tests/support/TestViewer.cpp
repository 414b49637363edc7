/*
 * Plays a viewer's side of the wire format over IPv4 sockets: one class hears and sends discovery
 * datagrams, the other connects to a program and cuts its byte stream into records. Calls that
 * skip unwanted datagrams or records turn their time-out into one deadline and pass on only what
 * is left of it, so skipping doesn't lengthen the wait. The record calls share a buffer of
 * received bytes; Drain and WaitForClose read the socket directly and leave that buffer alone.
 */
#include "tests/support/TestViewer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace kesh::test {
namespace {

constexpr uint16_t kViewerPort = 9961;

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative time-out as no limit at all. With 0, poll still
// reports data that is already there.
int MillisLeft(Clock::time_point deadline) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A closed or failed connection counts as readable too, so the recv that follows is what tells
// data from the end.
bool WaitReadable(int handle, int timeoutMillis) {
    pollfd entry{handle, POLLIN, 0};
    return poll(&entry, 1, timeoutMillis) == 1;
}

sockaddr_in Address(char const* host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, host, &address.sin_addr);
    return address;
}

}  // namespace

// Only the acceptance counts: the connection is closed at once. Text that is no IPv4 address gives
// false without an attempt to connect.
bool Connects(char const* address, uint16_t port) {
    int const handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        return false;
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    bool const connected = inet_pton(AF_INET, address, &peer.sin_addr) == 1 &&
                           connect(handle, reinterpret_cast<sockaddr const*>(&peer), sizeof(peer)) == 0;
    close(handle);
    return connected;
}

// The bytes E9 26 give 0xE9 + (0x26 << 8) = 9961. Bytes past the end count as zero; size may be at
// most 8, the width of the result.
uint64_t ReadLittle(Bytes const& bytes, size_t offset, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size && offset + i < bytes.size(); ++i)
        value |= uint64_t{bytes[offset + i]} << (8 * i);
    return value;
}

std::optional<Hello> ParseHello(Bytes const& datagram) {
    // The shortest hello has two empty names: 1 type byte, 4 of version, 2 NULs, 2 of port and 6
    // of process identifier make 15.
    if (datagram.size() < 15 || datagram[0] != 2)
        return std::nullopt;
    Hello hello;
    hello.version = static_cast<uint32_t>(ReadLittle(datagram, 1, 4));
    size_t position = 5;
    for (std::string* name : {&hello.hostName, &hello.appName}) {
        while (position < datagram.size() && datagram[position] != 0)
            name->push_back(static_cast<char>(datagram[position++]));
        ++position;  // the NUL
    }
    // Exactly the port and the process identifier must be left. A name without its NUL has moved
    // the position past the end, so it fails here as surplus bytes do.
    if (position + 8 != datagram.size())
        return std::nullopt;
    hello.port = static_cast<uint16_t>(ReadLittle(datagram, position, 2));
    hello.processID = ReadLittle(datagram, position + 2, 6);
    return hello;
}

DiscoverySocket::DiscoverySocket(bool bindViewerPort) {
    handle = socket(AF_INET, SOCK_DGRAM, 0);
    int const on = 1;
    // The options come before bind, which decides by them whether the port can be shared with a
    // socket that already holds it.
    setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(handle, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    setsockopt(handle, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in address = Address("0.0.0.0", bindViewerPort ? kViewerPort : 0);
    if (bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(handle);
        handle = -1;
    }
}

DiscoverySocket::~DiscoverySocket() {
    if (handle >= 0)
        close(handle);
}

// An empty datagram gives empty bytes, not null; one longer than the 4096-byte buffer is cut to
// it.
std::optional<Bytes> DiscoverySocket::Receive(int timeoutMillis) {
    if (!WaitReadable(handle, timeoutMillis))
        return std::nullopt;
    Bytes datagram(4096);
    ssize_t const size = recv(handle, datagram.data(), datagram.size(), 0);
    if (size < 0)
        return std::nullopt;
    datagram.resize(static_cast<size_t>(size));
    return datagram;
}

std::optional<Hello> DiscoverySocket::ReceiveHello(uint16_t port, int timeoutMillis,
                                                    std::optional<uint64_t> processID) {
    Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    // Datagrams that don't match are consumed: a bye that arrives during this wait is gone for a
    // later ReceiveBye, and the other way round.
    while (std::optional<Bytes> datagram = Receive(MillisLeft(deadline))) {
        std::optional<Hello> hello = ParseHello(*datagram);
        if (hello && (port == 0 || hello->port == port) && (!processID || hello->processID == *processID))
            return hello;
    }
    return std::nullopt;
}

bool DiscoverySocket::ReceiveBye(uint16_t port, int timeoutMillis) {
    Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    while (std::optional<Bytes> datagram = Receive(MillisLeft(deadline))) {
        // The whole datagram must be equal, with the port's low byte first: 9960 (0x26E8) ends it
        // in 232, 38.
        if (*datagram == Bytes{11, 0, 0, 0, 2, static_cast<uint8_t>(port & 0xFF), static_cast<uint8_t>(port >> 8)})
            return true;
    }
    return false;
}

bool DiscoverySocket::SendTo(Bytes const& datagram, char const* host, uint16_t port) {
    sockaddr_in address = Address(host, port);
    return sendto(handle, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&address),
                  sizeof(address)) == static_cast<ssize_t>(datagram.size());
}

StreamClient::StreamClient(uint16_t port, int receiveBufferBytes) {
    handle = socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because TCP settles the scale of its receive window in the handshake.
    if (receiveBufferBytes > 0)
        setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof(receiveBufferBytes));
    sockaddr_in address = Address("127.0.0.1", port);
    if (connect(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        Close();
}

StreamClient::~StreamClient() {
    Close();
}

void StreamClient::Close() {
    if (handle >= 0)
        close(handle);
    // Marks the client as closed, so that a second call, such as the destructor's, doesn't close a
    // handle number since given to something else.
    handle = -1;
}

// Makes sure that at least `size` bytes lie untaken in the buffer. On failure the bytes received
// so far stay there, so a later call goes on from them.
bool StreamClient::Fill(size_t size, int timeoutMillis) {
    Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    while (pending.size() - taken < size) {
        if (handle < 0 || !WaitReadable(handle, MillisLeft(deadline)))
            return false;
        // Records taken are let go only here, where less than one is left untaken: a stream
        // of millions of records is not moved again for each.
        pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(taken));
        // The untaken bytes now start at 0: with 10 bytes held and 8 taken, the last 2 move to the
        // front and new ones follow them.
        taken = 0;
        uint8_t chunk[65536];
        ssize_t const received = recv(handle, chunk, sizeof(chunk), 0);
        if (received <= 0)
            return false;
        pending.insert(pending.end(), chunk, chunk + received);
    }
    return true;
}

size_t StreamClient::Drain(int timeoutMillis) {
    if (handle < 0 || !WaitReadable(handle, timeoutMillis))
        return 0;
    uint8_t chunk[65536];
    ssize_t const received = recv(handle, chunk, sizeof(chunk), 0);
    if (received > 0)
        return static_cast<size_t>(received);
    // Readable without data means that the stream ended or failed. Closing lets the caller tell
    // this 0 from a time-out's through IsConnected.
    Close();
    return 0;
}

// The length counts its own 2 bytes and the type byte, so 3 is the least: a length of 5 leaves 2
// bytes of content. Until the record is whole nothing is taken, and the next call starts at the
// same record.
std::optional<Bytes> StreamClient::NextRecord(int timeoutMillis) {
    if (!Fill(3, timeoutMillis))
        return std::nullopt;
    size_t const length = ReadLittle(pending, taken, 2);
    if (length < 3 || !Fill(length, timeoutMillis))
        return std::nullopt;
    auto const first = pending.begin() + static_cast<ptrdiff_t>(taken);
    Bytes record(first, first + static_cast<ptrdiff_t>(length));
    taken += length;
    return record;
}

std::optional<Bytes> StreamClient::NextRecordOfType(uint8_t type, int timeoutMillis) {
    Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    while (std::optional<Bytes> record = NextRecord(MillisLeft(deadline))) {
        // The type follows the 2 length bytes; NextRecord returns no record shorter than 3 bytes,
        // so this index exists.
        if ((*record)[2] == type)
            return record;
    }
    return std::nullopt;
}

// What arrives meanwhile is thrown away, so no records can be expected from the socket afterwards.
// A failed read counts as closed too.
bool StreamClient::WaitForClose(int timeoutMillis) {
    Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
    while (handle >= 0 && WaitReadable(handle, MillisLeft(deadline))) {
        uint8_t chunk[65536];
        if (recv(handle, chunk, sizeof(chunk), 0) <= 0)
            return true;
    }
    return false;
}

}  // namespace kesh::test
