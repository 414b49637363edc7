#pragma once

#include <memory>
#include <string>

struct addrinfo;

namespace kesh {

// The platform handle of a Socket: one descriptor, -1 when none is open.
struct SocketPimpl {
    struct AddressListDeleter {
        void operator()(addrinfo* list) const;
    };
    // The system's list of resolved addresses; released when the pointer goes.
    using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

    SocketPimpl() = default;
    ~SocketPimpl();
    SocketPimpl(SocketPimpl const&) = delete;
    SocketPimpl& operator=(SocketPimpl const&) = delete;

    // Resolves "host:port" for IPv4 with the given socket type and protocol; the host is what
    // stands before the first colon (empty: every local interface), the port what follows the
    // last one. Null for a text without a colon or one the system cannot resolve (errno is
    // then set).
    static AddressList BuildAddress(std::string const& address, int socketType, int protocol);

    // Opens a socket for the entry. Unless exclusive, several sockets (of several processes)
    // may bind the same port; exclusive turns both reuse options off.
    bool OpenSocket(addrinfo const& entry, bool exclusive);
    bool Bind(addrinfo const& entry);
    // Accepts one connection of the listener into this object and names the peer.
    bool Accept(SocketPimpl const& listener, std::string& peer);
    // -1 when none is open, else the result of closing.
    int CloseSocket(bool shutdownFirst);
    int GetHandle() const { return handle; }

    int handle = -1;
};

// Closes a descriptor.
int closesocket(int handle);

}  // namespace kesh
