/*
 * Makes stream sockets and moves bytes over them without letting a slow peer hold the caller for
 * good. The factories and Accept build a socket step by step and return null at the first failing
 * step; the half-made object closes its descriptor as it goes, with errno kept. Connected sockets
 * are made non-blocking, and Write depends on that: it tries to send, and waits in short steps
 * only when the system takes nothing. Write closes the socket when it gives up, while Read leaves
 * it open for the caller to close.
 */
#include "VeApi/Internal/Output/Internal/SocketTCP.h"

#include "VeApi/Internal/Output/Internal/SocketPimpl.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace kesh {
namespace {

// An interrupted call counts as "try again" too: nothing was transferred and the connection is
// still good.
bool IsWouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

SocketTCP::~SocketTCP() = default;

std::unique_ptr<SocketTCP> SocketTCP::CreateServerSocket(std::string const& port, unsigned short backlog,
                                                         ListenScope scope) {
    std::string const host = scope == ListenScope::Loopback ? "127.0.0.1" : "";
    SocketPimpl::AddressList address = SocketPimpl::BuildAddress(host + ":" + port, SOCK_STREAM, IPPROTO_TCP);
    if (!address)
        return nullptr;
    std::unique_ptr<SocketTCP> socket(new SocketTCP());
    // Bound exclusively, so a port another socket already listens on fails here instead of sharing
    // its connections.
    if (!socket->pimpl->OpenSocket(*address, true) || !socket->pimpl->Bind(*address))
        return nullptr;
    if (listen(socket->pimpl->handle, backlog) != 0)
        return nullptr;
    return socket;
}

std::unique_ptr<SocketTCP> SocketTCP::CreateClientSocket(std::string const& address) {
    SocketPimpl::AddressList resolved = SocketPimpl::BuildAddress(address, SOCK_STREAM, IPPROTO_TCP);
    if (!resolved)
        return nullptr;
    std::unique_ptr<SocketTCP> socket(new SocketTCP());
    if (!socket->pimpl->OpenSocket(*resolved, true))
        return nullptr;
    int result;
    do {
        // Only the first resolved address is tried. The socket is still blocking here, so connect
        // waits for the outcome; made non-blocking earlier, it would return at once with
        // EINPROGRESS.
        result = connect(socket->pimpl->handle, resolved->ai_addr, resolved->ai_addrlen);
    } while (result != 0 && errno == EINTR);
    if (result != 0 || !socket->SetBlockingState(false))
        return nullptr;
    return socket;
}

std::unique_ptr<SocketTCP> SocketTCP::Accept(std::string& peer) {
    std::unique_ptr<SocketTCP> socket(new SocketTCP());
    if (!socket->pimpl->Accept(*pimpl, peer) || !socket->SetBlockingState(false))
        return nullptr;
    return socket;
}

bool SocketTCP::Write(void const* data, unsigned long size, unsigned stallLimitMillis,
                      std::atomic<int64_t> const* giveUpAt, unsigned long* sentOut,
                      std::function<void()> const& whileBlocked) {
    using Clock = std::chrono::steady_clock;
    char const* bytes = static_cast<char const*>(data);
    unsigned long scratch = 0;
    unsigned long& sent = sentOut != nullptr ? *sentOut : scratch;
    sent = 0;
    Clock::time_point lastProgress = Clock::now();
    while (sent < size) {
        // Looked at on each pass, so a close made from whileBlocked ends the write with false.
        if (pimpl->handle < 0)
            return false;
        ssize_t const result = send(pimpl->handle, bytes + sent, size - sent, MSG_NOSIGNAL);
        if (result > 0) {
            sent += static_cast<unsigned long>(result);
            // Any accepted byte restarts the stall limit: with a limit of 1000 ms, a peer that
            // takes one byte every 900 ms never reaches it, and only the deadline ends such a
            // write.
            lastProgress = Clock::now();
            continue;
        }
        if (result < 0 && !IsWouldBlock(errno)) {
            pimpl->CloseSocket(true);
            return false;
        }
        // The peer takes nothing: a peer that stopped reading must not hold the writer forever,
        // nor one that reads past the writer's deadline.
        Clock::time_point const now = Clock::now();
        // Loaded anew on each blocked pass, so another thread can move the deadline during a
        // write. It is not looked at while send keeps taking bytes.
        bool const pastDeadline =
            giveUpAt != nullptr &&
            now.time_since_epoch() >= std::chrono::nanoseconds(giveUpAt->load(std::memory_order_relaxed));
        if (pastDeadline || now - lastProgress >= std::chrono::milliseconds(stallLimitMillis)) {
            pimpl->CloseSocket(true);
            // Set after closing, because shutdown and close may change errno themselves.
            errno = pastDeadline ? ECANCELED : ETIMEDOUT;
            return false;
        }
        if (whileBlocked)
            whileBlocked();
        // The result does not matter: the loop sends again either way, and the short wait bounds
        // how late the two limits are noticed.
        WaitForAvailableWrite(kWriteRetryMillis);
    }
    return true;
}

bool SocketTCP::Read(void* buffer, unsigned long size, unsigned long& received) {
    if (pimpl->handle < 0)
        return false;
    ssize_t const result = recv(pimpl->handle, buffer, size, MSG_DONTWAIT);
    if (result > 0) {
        received = static_cast<unsigned long>(result);
        return true;
    }
    if (result == 0) {
        received = 0;
        // A receive of 0 bytes also returns 0, which then does not mean that the peer has closed.
        return size == 0;
    }
    if (IsWouldBlock(errno)) {
        received = 0;
        return true;
    }
    return false;
}

}  // namespace kesh
