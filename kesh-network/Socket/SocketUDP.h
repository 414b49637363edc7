#pragma once

#include "kesh-network/Socket/Socket.h"

#include <cstddef>
#include <memory>

namespace kesh {

struct HostAddress;

// A datagram socket bound to a local port on every interface.
class SocketUDP : public Socket {
public:
    // Binds the port text (null: "0", a port the system chooses). Unless exclusive, other
    // sockets (of other processes too) may bind the same port. Empty, with the reason logged
    // where it is known, when the port cannot be resolved, bound or made non-blocking. With
    // `bindError`, a failed bind is not logged: its errno is stored there for the caller.
    static std::unique_ptr<SocketUDP> Create(char const* port, bool exclusive, int* bindError = nullptr);

    // Allows sending to broadcast addresses; false when the option cannot be set.
    bool SetBroadcast(bool enabled);
    // The local port, 0 when it cannot be read.
    uint16_t GetLocalPort() const;

    // Sends one datagram of `size` bytes (below 2^31 - 1). False when the destination does
    // not resolve (no message), the send fails (a warning) or sends fewer bytes.
    bool WriteTo(void const* data, size_t size, HostAddress const& destination);
    // Takes one waiting datagram of at most `size` bytes (below 2^31 - 1; the rest of a
    // longer one is lost). False when none waits, on an error, for an empty datagram, and
    // for a sender that is no IPv4 address; `received` and `sender` then stay unchanged.
    bool ReadFrom(void* buffer, size_t size, size_t& received, HostAddress& sender);

private:
    SocketUDP() = default;
};

}  // namespace kesh
