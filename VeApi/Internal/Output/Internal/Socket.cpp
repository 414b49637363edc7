/*
 * Keeps one system descriptor behind each socket object and turns system calls into plain results,
 * with the cause of a failure left in errno. SocketPimpl resolves text to an address, then opens
 * and binds, or accepts; Socket adds waiting, buffer sizes and the blocking mode on the same
 * handle. That handle is the shared state: -1 means none is open, and CloseSocket puts it back to
 * -1, so later calls fail instead of reaching a number the system has given out again. For a bound
 * socket the order is BuildAddress, OpenSocket, Bind.
 */
#include "VeApi/Internal/Output/Internal/Socket.h"

#include "VeApi/Internal/Output/Internal/SocketPimpl.h"
#include "VeApi/Internal/Output/Internal/SocketUtils.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kesh {
namespace {

// True only when an awaited event is reported: an entry with nothing but POLLERR or POLLHUP gives
// false, and so does a poll cut short by a signal, before the time has passed.
bool WaitFor(int handle, short events, unsigned milliseconds) {
    if (handle < 0)
        return false;
    pollfd entry{handle, events, 0};
    int const ready = poll(&entry, 1, static_cast<int>(milliseconds));
    return ready == 1 && (entry.revents & events) != 0;
}

bool SetOption(int handle, int level, int option, int value) {
    return handle >= 0 && setsockopt(handle, level, option, &value, sizeof(value)) == 0;
}

// The value read need not be the one set: Linux doubles a buffer size for its own bookkeeping, so
// 65536, if within the system's limit, reads back as 131072.
unsigned GetOption(int handle, int option) {
    int value = 0;
    socklen_t length = sizeof(value);
    if (handle < 0 || getsockopt(handle, SOL_SOCKET, option, &value, &length) != 0 || value < 0)
        return 0;
    return static_cast<unsigned>(value);
}

}  // namespace

int closesocket(int handle) {
    return close(handle);
}

void SocketPimpl::AddressListDeleter::operator()(addrinfo* list) const {
    freeaddrinfo(list);
}

SocketPimpl::~SocketPimpl() {
    // Destroying a socket on a failure path must not hide the error of the failing step.
    int const error = errno;
    CloseSocket(true);
    errno = error;
}

SocketPimpl::AddressList SocketPimpl::BuildAddress(std::string const& address, int socketType, int protocol) {
    size_t const firstColon = address.find(':');
    if (firstColon == std::string::npos) {
        errno = EINVAL;
        return nullptr;
    }
    std::string const host = address.substr(0, firstColon);
    std::string const port = address.substr(address.rfind(':') + 1);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = socketType;
    hints.ai_protocol = protocol;
    if (host.empty())
        hints.ai_flags = AI_PASSIVE;
    addrinfo* list = nullptr;
    int const result = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
    if (result != 0) {
        // With EAI_SYSTEM errno already holds the cause. The resolver's other codes are not errno
        // values, so EADDRNOTAVAIL is reported for them.
        if (result != EAI_SYSTEM)
            errno = EADDRNOTAVAIL;
        return nullptr;
    }
    return AddressList(list);
}

// Expects no open descriptor, since handle is overwritten. The reuse options have to be set before
// Bind to count for it. When setting one fails, the descriptor stays in handle and is closed with
// the object.
bool SocketPimpl::OpenSocket(addrinfo const& entry, bool exclusive) {
    // Close-on-exec, as every descriptor of the library: a program that the instrumented one
    // starts must not keep its ports.
    handle = socket(entry.ai_family, entry.ai_socktype | SOCK_CLOEXEC, entry.ai_protocol);
    if (handle < 0)
        return false;
    int const reuse = exclusive ? 0 : 1;
    // Linux has no per-socket no-signal option: every send passes MSG_NOSIGNAL instead.
    return SetOption(handle, SOL_SOCKET, SO_REUSEADDR, reuse) && SetOption(handle, SOL_SOCKET, SO_REUSEPORT, reuse);
}

bool SocketPimpl::Bind(addrinfo const& entry) {
    return bind(handle, entry.ai_addr, entry.ai_addrlen) == 0;
}

bool SocketPimpl::Accept(SocketPimpl const& listener, std::string& peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // On Linux the new descriptor does not inherit O_NONBLOCK from the listener, so the caller has
    // to set the mode itself.
    handle = accept4(listener.handle, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
    if (handle < 0)
        return false;
    // The result is ignored: a connection whose peer cannot be named is still accepted, and peer
    // then keeps its old text.
    SocketUtils::SocketAddressToHostAddress(reinterpret_cast<sockaddr const&>(address), peer);
    return true;
}

int SocketPimpl::CloseSocket(bool shutdownFirst) {
    if (handle < 0)
        return -1;
    if (shutdownFirst)
        shutdown(handle, SHUT_RDWR);
    int const result = closesocket(handle);
    // Reset even when closing failed: Linux has released the number by then, and a second close
    // could hit a descriptor opened since.
    handle = -1;
    return result;
}

Socket::Socket() : pimpl(std::make_unique<SocketPimpl>()) {}

Socket::~Socket() = default;

int Socket::GetLastErrorNumber() {
    return errno;
}

std::string Socket::GetLastErrorMessage() {
    char buffer[256];
    // The GNU strerror_r returns the text, which need not be in the buffer.
    return strerror_r(GetLastErrorNumber(), buffer, sizeof(buffer));
}

int Socket::Close() {
    return pimpl->CloseSocket(true);
}

void Socket::CloseOwnDescriptor() {
    pimpl->CloseSocket(false);
}

bool Socket::WaitForAvailableRead(unsigned milliseconds) const {
    return WaitFor(pimpl->handle, POLLIN, milliseconds);
}

bool Socket::WaitForAvailableWrite(unsigned milliseconds) const {
    return WaitFor(pimpl->handle, POLLOUT, milliseconds);
}

void Socket::WaitForAnyRead(std::initializer_list<Socket const*> sockets, int wake, unsigned milliseconds) {
    WaitForAnyRead(sockets, {wake}, milliseconds);
}

void Socket::WaitForAnyRead(std::initializer_list<Socket const*> sockets, std::initializer_list<int> wakes,
                            unsigned milliseconds) {
    pollfd descriptors[8];
    nfds_t count = 0;
    for (Socket const* socket : sockets) {
        // Sockets take at most six of the eight entries, so at least two remain for the wake
        // descriptors. Null and closed sockets are skipped and use no entry.
        if (socket != nullptr && socket->pimpl->handle >= 0 && count < 6)
            descriptors[count++] = {socket->pimpl->handle, POLLIN, 0};
    }
    for (int wake : wakes) {
        if (wake >= 0 && count < 8)
            descriptors[count++] = {wake, POLLIN, 0};
    }
    // Which entry became ready is not passed on, so the caller has to try each one. With no
    // entries this just sleeps for the time-out.
    poll(descriptors, count, static_cast<int>(milliseconds));
}

bool Socket::SetSendBufferSize(unsigned size) const {
    return SetOption(pimpl->handle, SOL_SOCKET, SO_SNDBUF, static_cast<int>(size));
}

bool Socket::SetReadBufferSize(unsigned size) const {
    return SetOption(pimpl->handle, SOL_SOCKET, SO_RCVBUF, static_cast<int>(size));
}

unsigned Socket::GetSendBufferSize() const {
    return GetOption(pimpl->handle, SO_SNDBUF);
}

unsigned Socket::GetReadBufferSize() const {
    return GetOption(pimpl->handle, SO_RCVBUF);
}

bool Socket::GetLocalAdress(std::string& address) const {
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (pimpl->handle < 0 || getsockname(pimpl->handle, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return false;
    return SocketUtils::SocketAddressToHostAddress(reinterpret_cast<sockaddr const&>(local), address);
}

bool Socket::SetBlockingState(bool blocking) {
    // The current flags are read first so that only O_NONBLOCK changes. With no open socket fcntl
    // fails on -1 and the result is false.
    int const flags = fcntl(pimpl->handle, F_GETFL, 0);
    if (flags < 0)
        return false;
    int const wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(pimpl->handle, F_SETFL, wanted) == 0;
}

}  // namespace kesh
