/*
 * Wraps the system calls that prepare a socket for use. BuildAddress comes first, OpenSocket
 * creates the descriptor from the resolved entry, and Bind and SetNonBlocking then work on that
 * descriptor. A step that fails once the descriptor exists leaves it open; the owning Socket
 * closes it when it is destroyed.
 */
#include "kesh-network/Socket/SocketPimpl.h"

#include "kesh-network/Socket/Socket.h"
#include "kesh-core/Logging/Logger.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

namespace kesh {

// A unique_ptr calls its deleter only for a non-null pointer, so the empty result of a failed
// BuildAddress frees nothing.
void SocketPimpl::AddressListDeleter::operator()(addrinfo* list) const {
    freeaddrinfo(list);
}

SocketPimpl::AddressList SocketPimpl::BuildAddress(char const* host, char const* service, int socketType,
                                                   int protocol) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = socketType;
    hints.ai_protocol = protocol;
    // Without a host the result is the wildcard address, for binding; a host is always a
    // dotted address, so the resolver never asks a name server.
    hints.ai_flags = host == nullptr ? AI_PASSIVE : AI_NUMERICHOST;
    addrinfo* list = nullptr;
    int const result = getaddrinfo(host, service, &hints, &list);
    if (result != 0) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Getaddrinfo failed, error code = ", result, ".");
        return nullptr;
    }
    return AddressList(list);
}

bool SocketPimpl::OpenSocket(addrinfo const& entry, bool exclusive) {
    // SOCK_CLOEXEC keeps a program started through exec from inheriting the descriptor.
    descriptor = socket(entry.ai_family, entry.ai_socktype | SOCK_CLOEXEC, entry.ai_protocol);
    if (descriptor == -1) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Error while creating udp socket, error:",
                                 Socket::GetLastErrorMessage(), ".");
        return false;
    }
    // Both options must be set before Bind, because the system looks at them when it decides
    // whether a port may be shared.
    int const reuse = exclusive ? 0 : 1;
    return setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) == 0 &&
           setsockopt(descriptor, SOL_SOCKET, SO_REUSEPORT, &reuse, sizeof(reuse)) == 0;
}

bool SocketPimpl::Bind(addrinfo const& entry, int* error) {
    if (bind(descriptor, entry.ai_addr, entry.ai_addrlen) == -1) {
        if (error != nullptr) {
            *error = errno;
            return false;
        }
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Could not bind server's socket, error: ",
                                 Socket::GetLastErrorMessage(), ".");
        return false;
    }
    return true;
}

bool SocketPimpl::SetNonBlocking() {
    // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
    int const flags = fcntl(descriptor, F_GETFL);
    return flags != -1 && fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != -1;
}

}  // namespace kesh
