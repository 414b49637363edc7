#pragma once

#include "VeApi/Internal/Output/Internal/Socket.h"

#include <memory>
#include <string>

namespace kesh {

// A non-blocking datagram socket bound on every interface.
class SocketUDP : public Socket {
public:
    ~SocketUDP() override;

    // Binds the port (null: "0", one the system chooses). Unless exclusive, other sockets of
    // this or other processes may bind the same port.
    static std::unique_ptr<SocketUDP> Create(char const* port, bool exclusive);

    // Sends one datagram to "host:port"; true only when all of it was sent. False when the
    // address does not resolve.
    bool WriteTo(void const* data, unsigned long size, std::string const& address);

    // Receives one datagram and names its sender. False when nothing was received (nothing
    // waiting, an empty datagram, an error) or the sender cannot be named.
    bool ReadFrom(void* buffer, unsigned long size, unsigned long& received, std::string& sender);

    bool SetBroadcastSupported(bool supported);
};

}  // namespace kesh
