#pragma once

#include "kesh-network/HostAddress.h"
#include "kesh-network/Socket/Socket.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace kesh {

// The client end of a TCP connection; the viewer only reads from it.
class SocketTCP : public Socket {
public:
    enum class ReadResult {
        Ok,      // `received` holds the count, 0 when nothing was ready
        Error,   // logged; `received` is unchanged
        Closed,  // the peer closed the connection (or it was shut down); `received` is 0
    };

    // How long connecting may take before it counts as failed.
    static constexpr int kConnectTimeoutMillis = 3000;

    // Connects to the address within the time-out and returns the connected, non-blocking
    // socket; empty, with one error line "Could not connect to server. (" reason ")", when
    // the connection is refused, fails or does not complete in time.
    static std::unique_ptr<SocketTCP> CreateClientSocket(HostAddress const& address,
                                                         int timeoutMillis = kConnectTimeoutMillis);

    // One read of at most `size` bytes (below 2^31 - 1); never blocks.
    ReadResult Read(void* buffer, size_t size, size_t& received);
    // The peer has closed its side of the connection, or the connection broke, also while
    // bytes it sent before still wait to be read; never blocks. False for a closed socket.
    bool HasPeerClosed() const;
    // This end's address and the peer's, as the system has them; empty for a closed socket.
    std::optional<HostAddress> GetLocalAddress() const;
    std::optional<HostAddress> GetPeerAddress() const;

private:
    SocketTCP() = default;
};

}  // namespace kesh
