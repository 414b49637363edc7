#pragma once

#include <memory>
#include <mutex>

struct addrinfo;

namespace kesh {

// The platform side of a Socket: one descriptor, -1 while there is none.
struct SocketPimpl {
    struct AddressListDeleter {
        void operator()(addrinfo* list) const;
    };
    // The resolver's list of addresses; every caller uses its first entry.
    using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

    SocketPimpl() = default;
    SocketPimpl(SocketPimpl const&) = delete;
    SocketPimpl& operator=(SocketPimpl const&) = delete;

    // Resolves an IPv4 host text (null: the wildcard address, for binding) and a port text.
    // Null, with one error line, when the resolver fails.
    static AddressList BuildAddress(char const* host, char const* service, int socketType, int protocol);

    // Creates the descriptor for the entry and sets both reuse options: off when exclusive,
    // else on, so that other sockets (of other processes too) may bind the same port. False
    // when the descriptor cannot be made (one error line) or an option cannot be set.
    bool OpenSocket(addrinfo const& entry, bool exclusive);
    // False, with one error line, when the address cannot be bound; with `error`, the line
    // is left to the caller, and the errno is stored there.
    bool Bind(addrinfo const& entry, int* error = nullptr);
    // False, without a message, when the flags cannot be read or set.
    bool SetNonBlocking();

    int descriptor = -1;
    // Orders a shutdown from another thread against the close by the socket's own thread,
    // so that a shutdown never reaches a descriptor number that was closed and reused.
    std::mutex closing;
};

}  // namespace kesh
