#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A minimal viewer for tests of the library's live output, written against the wire format
// alone: it hears discovery datagrams on the viewers' port, sends requests, connects to a
// program and cuts its stream into records. Plain POSIX sockets on loopback.
namespace kesh::test {

using Bytes = std::vector<uint8_t>;

struct Hello {
    uint32_t version = 0;
    std::string hostName;
    std::string appName;
    uint16_t port = 0;
    uint64_t processID = 0;  // the low 48 bits
};

// Null unless the datagram is a well-formed hello.
std::optional<Hello> ParseHello(Bytes const& datagram);

// A datagram socket: bound to the viewers' port 9961 (shared, as a viewer binds it), or to a
// port the system chooses. Broadcasts are allowed.
class DiscoverySocket {
public:
    explicit DiscoverySocket(bool bindViewerPort);
    ~DiscoverySocket();
    DiscoverySocket(DiscoverySocket const&) = delete;
    DiscoverySocket& operator=(DiscoverySocket const&) = delete;

    bool IsOpen() const { return handle >= 0; }
    // The next datagram within the time-out.
    std::optional<Bytes> Receive(int timeoutMillis);
    // The next hello within the time-out whose port is the given one (0: any), from the given
    // process when one is named.
    std::optional<Hello> ReceiveHello(uint16_t port, int timeoutMillis,
                                      std::optional<uint64_t> processID = std::nullopt);
    // The next bye within the time-out whose port is the given one.
    bool ReceiveBye(uint16_t port, int timeoutMillis);
    bool SendTo(Bytes const& datagram, char const* host, uint16_t port);

private:
    int handle = -1;
};

// A connection to a program's TCP port on loopback.
class StreamClient {
public:
    // A receive buffer of the given size, when not 0: a viewer that reads slowly then opens
    // the program's window with every read, where with the system's buffer of megabytes it
    // opens only once half of it is read.
    explicit StreamClient(uint16_t port, int receiveBufferBytes = 0);
    ~StreamClient();
    StreamClient(StreamClient const&) = delete;
    StreamClient& operator=(StreamClient const&) = delete;

    bool IsConnected() const { return handle >= 0; }
    // The next whole record (its length field first) within the time-out; null when none
    // came or the stream ended.
    std::optional<Bytes> NextRecord(int timeoutMillis);
    // The next record of the given type, skipping others, within the time-out.
    std::optional<Bytes> NextRecordOfType(uint8_t type, int timeoutMillis);
    // True once the program has closed the stream (reads until then, within the time-out).
    bool WaitForClose(int timeoutMillis);
    // Reads what arrives within the time-out and lets it go, as a viewer that keeps up
    // would: the number of bytes; 0, closed, once the stream has ended.
    size_t Drain(int timeoutMillis);
    void Close();

private:
    bool Fill(size_t size, int timeoutMillis);

    int handle = -1;
    // Bytes received; those before `taken` are records already handed out.
    Bytes pending;
    size_t taken = 0;
};

// Whether a TCP connection to the port at the IPv4 `address` is taken.
bool Connects(char const* address, uint16_t port);

// A record's fields: little-endian integers at an offset.
uint64_t ReadLittle(Bytes const& bytes, size_t offset, size_t size);

}  // namespace kesh::test
