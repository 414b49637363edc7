/*
 * Opens TCP connections within a time limit and reads from them without blocking.
 * CreateClientSocket resolves the address, opens the descriptor, makes it non-blocking and
 * connects, in that order; a failure on the way destroys the socket, which also closes its
 * descriptor. On a connected socket, Read keeps "nothing waiting" apart from "closed", and
 * HasPeerClosed can notice the end before the last bytes are read.
 */
#include "kesh-network/Socket/SocketTCP.h"

#include "kesh-network/HostAddress.h"
#include "kesh-network/Socket/SocketPimpl.h"
#include "kesh-network/Socket/SocketUtils.h"
#include "kesh-core/Logging/Logger.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <cstdint>

namespace kesh {

namespace {

// Used only inside assert, which disappears when NDEBUG is defined; the attribute prevents a
// warning then.
[[maybe_unused]] constexpr size_t kMaxTransferSize = INT32_MAX;

// Waits for a connection begun on a non-blocking socket; false with errno set when it
// failed or did not complete in time.
bool FinishConnecting(int descriptor, int timeoutMillis) {
    pollfd entry{descriptor, POLLOUT, 0};
    int const ready = poll(&entry, 1, timeoutMillis);
    // poll does not set errno on a time-out, so the reason is supplied for the caller's error
    // line.
    if (ready == 0)
        errno = ETIMEDOUT;
    if (ready <= 0)
        return false;
    // A socket also turns writable when connecting has failed, so the outcome has to be read from
    // SO_ERROR.
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return false;
    // The outcome arrives as a value; storing it in errno lets GetLastErrorMessage name the
    // reason, such as ECONNREFUSED.
    errno = error;
    return error == 0;
}

using AddressQuery = int (*)(int, sockaddr*, socklen_t*);

// Serves both ends, as getsockname and getpeername share one signature. A closed socket is turned
// away before any system call; a failed query or an address that is not IPv4 also gives an empty
// result.
std::optional<HostAddress> QueryAddress(int descriptor, AddressQuery query) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    HostAddress converted;
    if (descriptor == -1 || query(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        !SocketUtils::SocketAddressToHostAddress(reinterpret_cast<sockaddr const&>(address), converted))
        return std::nullopt;
    return converted;
}

}  // namespace

std::unique_ptr<SocketTCP> SocketTCP::CreateClientSocket(HostAddress const& address, int timeoutMillis) {
    std::unique_ptr<SocketTCP> socket(new SocketTCP());
    SocketPimpl::AddressList const list = SocketPimpl::BuildAddress(
        address.ip.text.GetCString(), address.portText.GetCString(), SOCK_STREAM, IPPROTO_TCP);
    // A client socket never shares its address.
    if (!list || !socket->pimpl->OpenSocket(*list, true))
        return nullptr;
    // Non-blocking before connecting, so that a host that does not answer costs the time-out
    // and not the system's minutes of retries.
    if (!socket->pimpl->SetNonBlocking())
        return nullptr;
    int const descriptor = socket->pimpl->descriptor;
    // A non-blocking connect usually returns -1 with EINPROGRESS while the handshake goes on, and
    // only then is there something to wait for. Any other errno is a final failure.
    bool const connected = connect(descriptor, list->ai_addr, list->ai_addrlen) == 0 ||
                           (errno == EINPROGRESS && FinishConnecting(descriptor, timeoutMillis));
    if (!connected) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, "Could not connect to server. (",
                                 GetLastErrorMessage(), ")");
        return nullptr;
    }
    return socket;
}

bool SocketTCP::HasPeerClosed() const {
    if (pimpl->descriptor == -1)
        return false;
    // POLLRDHUP is reported only on request, while POLLHUP and POLLERR always are. POLLIN would
    // not do, since waiting bytes set it too. The time-out of 0 makes poll return at once.
    pollfd entry{pimpl->descriptor, POLLRDHUP, 0};
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::optional<HostAddress> SocketTCP::GetLocalAddress() const {
    return QueryAddress(pimpl->descriptor, getsockname);
}

std::optional<HostAddress> SocketTCP::GetPeerAddress() const {
    return QueryAddress(pimpl->descriptor, getpeername);
}

SocketTCP::ReadResult SocketTCP::Read(void* buffer, size_t size, size_t& received) {
    assert(size < kMaxTransferSize && "a read of 2 GiB or more");
    ssize_t const count = recv(pimpl->descriptor, buffer, size, 0);
    if (count == -1) {
        // Nothing waiting on the non-blocking socket, or a signal came first: nothing read.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            received = 0;
            return ReadResult::Ok;
        }
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, GetLastErrorMessage());
        return ReadResult::Error;
    }
    // recv returns 0 only after the bytes sent before the close have been taken, so Closed follows
    // the last data.
    received = static_cast<size_t>(count);
    return count == 0 ? ReadResult::Closed : ReadResult::Ok;
}

}  // namespace kesh
