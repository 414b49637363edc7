/*
 * Sends and receives single datagrams on a socket bound to the wildcard address. Create runs every
 * step up to non-blocking mode, so a socket that a caller gets is bound and ready. WriteTo
 * resolves its destination from the address and port texts, and ReadFrom gives the sender back as
 * a HostAddress, which can serve as the destination of a reply.
 */
#include "kesh-network/Socket/SocketUDP.h"

#include "kesh-network/HostAddress.h"
#include "kesh-network/Socket/SocketPimpl.h"
#include "kesh-network/Socket/SocketUtils.h"
#include "kesh-core/Logging/Logger.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cassert>
#include <cstdint>

namespace kesh {

namespace {
// Used only inside assert, hence the attribute for builds that define NDEBUG.
[[maybe_unused]] constexpr size_t kMaxTransferSize = INT32_MAX;
}  // namespace

std::unique_ptr<SocketUDP> SocketUDP::Create(char const* port, bool exclusive, int* bindError) {
    std::unique_ptr<SocketUDP> socket(new SocketUDP());
    SocketPimpl::AddressList const list =
        SocketPimpl::BuildAddress(nullptr, port != nullptr ? port : "0", SOCK_DGRAM, IPPROTO_UDP);
    // The order matters: the reuse options are set in OpenSocket and must precede Bind. The chain
    // stops at the first failure, and the socket going out of scope closes whatever was opened.
    if (!list || !socket->pimpl->OpenSocket(*list, exclusive) || !socket->pimpl->Bind(*list, bindError) ||
        !socket->pimpl->SetNonBlocking())
        return nullptr;
    return socket;
}

bool SocketUDP::SetBroadcast(bool enabled) {
    int const value = enabled ? 1 : 0;
    return setsockopt(pimpl->descriptor, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value)) == 0;
}

uint16_t SocketUDP::GetLocalPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (getsockname(pimpl->descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return 0;
    // The system stores the port in network byte order. For a socket created with port "0" this is
    // the port the system chose.
    return ntohs(local.sin_port);
}

bool SocketUDP::WriteTo(void const* data, size_t size, HostAddress const& destination) {
    assert(size < kMaxTransferSize && "a datagram of 2 GiB or more");
    // Resolved again on every call, quietly, and only as a dotted address: a name server is
    // never asked.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(destination.ip.text.GetCString(), destination.portText.GetCString(), &hints, &list) != 0)
        return false;
    // Takes ownership at once, so that every return below frees the list.
    SocketPimpl::AddressList const resolved(list);
    // MSG_NOSIGNAL makes a broken connection an error return instead of a SIGPIPE signal.
    ssize_t const sent = sendto(pimpl->descriptor, data, size, MSG_NOSIGNAL, resolved->ai_addr, resolved->ai_addrlen);
    if (sent == -1) {
        Logger::Instance().Print(LogLevel::Warning, "Socket sendto error: ", GetLastErrorMessage());
        return false;
    }
    return static_cast<size_t>(sent) == size;
}

bool SocketUDP::ReadFrom(void* buffer, size_t size, size_t& received, HostAddress& sender) {
    assert(size < kMaxTransferSize && "a datagram of 2 GiB or more");
    sockaddr_storage source{};
    socklen_t length = sizeof(source);
    ssize_t const count = recvfrom(pimpl->descriptor, buffer, size, 0, reinterpret_cast<sockaddr*>(&source), &length);
    // With nothing waiting, the non-blocking call returns -1; that is an everyday result, so
    // nothing is logged.
    if (count <= 0)
        return false;
    // The sender is converted before the count is stored, so a failure leaves both outputs as they
    // were. The datagram has already left the queue by then.
    if (!SocketUtils::SocketAddressToHostAddress(reinterpret_cast<sockaddr const&>(source), sender))
        return false;
    received = static_cast<size_t>(count);
    return true;
}

}  // namespace kesh
