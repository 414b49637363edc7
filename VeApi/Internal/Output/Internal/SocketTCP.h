#pragma once

#include "VeApi/Internal/Output/Internal/Socket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kesh {

// Which interfaces a listening socket takes connections from.
enum class ListenScope : uint8_t {
    // Every interface: peers on other machines too.
    AllInterfaces,
    // 127.0.0.1 only: this machine's own processes.
    Loopback,
};

// A stream socket, listening or connected.
class SocketTCP : public Socket {
public:
    // Waits a blocked write makes between its attempts.
    static constexpr unsigned kWriteRetryMillis = 5;
    // A deadline that never comes.
    static constexpr int64_t kNoDeadline = INT64_MAX;

    ~SocketTCP() override;

    // Listens on the port ("0": one the system chooses, which GetLocalAdress then tells), on
    // every interface or on loopback only. The port is bound exclusively; the socket stays
    // blocking.
    static std::unique_ptr<SocketTCP> CreateServerSocket(std::string const& port, unsigned short backlog,
                                                         ListenScope scope = ListenScope::AllInterfaces);
    // Connects to "host:port", waiting until the connection is made or refused; the connected
    // socket is non-blocking.
    static std::unique_ptr<SocketTCP> CreateClientSocket(std::string const& address);

    // Accepts one waiting connection as a non-blocking socket and names its peer; empty when
    // the system's accept fails (its error stays in GetLastErrorNumber).
    std::unique_ptr<SocketTCP> Accept(std::string& peer);

    // Sends all bytes, waiting while the system's buffer is full. Gives up when the peer has
    // taken nothing for stallLimitMillis (errno ETIMEDOUT), or once the steady clock reaches
    // *giveUpAt, in nanoseconds since its epoch (errno ECANCELED): a peer that reads on, however
    // slowly, is written to until then. On that and on any error the socket is closed (the
    // stream may have stopped inside a record) and the result is false. True at once for 0
    // bytes. *sent, when given, is the count of bytes handed to the system: a closed socket
    // still delivers them to a peer that reads on. whileBlocked, when set, is called before
    // each wait for room: the writer's thread may do other work meanwhile.
    bool Write(void const* data, unsigned long size, unsigned stallLimitMillis,
               std::atomic<int64_t> const* giveUpAt = nullptr, unsigned long* sent = nullptr,
               std::function<void()> const& whileBlocked = {});

    // One receive of at most size bytes, never waiting: true with the count of bytes that
    // arrived (0 when none is waiting); false with 0 when the peer has closed the connection;
    // false with received untouched on any other error.
    bool Read(void* buffer, unsigned long size, unsigned long& received);
};

}  // namespace kesh
