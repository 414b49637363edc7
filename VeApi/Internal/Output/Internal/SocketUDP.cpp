/*
 * Sends and receives single datagrams over a bound, non-blocking IPv4 socket. Create resolves,
 * opens, binds and sets the mode in that order, and a failing step gives null. WriteTo and
 * ReadFrom then each make one system call and never wait for the socket, so a caller that wants to
 * wait uses the base class's waits first.
 */
#include "VeApi/Internal/Output/Internal/SocketUDP.h"

#include "VeApi/Internal/Output/Internal/SocketPimpl.h"
#include "VeApi/Internal/Output/Internal/SocketUtils.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kesh {

SocketUDP::~SocketUDP() = default;

std::unique_ptr<SocketUDP> SocketUDP::Create(char const* port, bool exclusive) {
    // A null port becomes ":0"; the empty host before the colon selects every interface.
    SocketPimpl::AddressList address =
        SocketPimpl::BuildAddress(std::string(":") + (port != nullptr ? port : "0"), SOCK_DGRAM, IPPROTO_UDP);
    if (!address)
        return nullptr;
    std::unique_ptr<SocketUDP> socket(new SocketUDP());
    if (!socket->pimpl->OpenSocket(*address, exclusive) || !socket->pimpl->Bind(*address) ||
        !socket->SetBlockingState(false))
        return nullptr;
    return socket;
}

bool SocketUDP::WriteTo(void const* data, unsigned long size, std::string const& address) {
    // Resolved anew for each datagram; a host given as a name may make this call wait for the
    // resolver.
    SocketPimpl::AddressList resolved = SocketPimpl::BuildAddress(address, SOCK_DGRAM, IPPROTO_UDP);
    if (!resolved || pimpl->handle < 0)
        return false;
    ssize_t const sent = sendto(pimpl->handle, data, size, MSG_NOSIGNAL, resolved->ai_addr, resolved->ai_addrlen);
    // An empty datagram counts as sent, since 0 equals its size. A full send buffer gives -1,
    // hence false.
    return sent >= 0 && static_cast<unsigned long>(sent) == size;
}

bool SocketUDP::ReadFrom(void* buffer, unsigned long size, unsigned long& received, std::string& sender) {
    if (pimpl->handle < 0)
        return false;
    sockaddr_storage from{};
    socklen_t length = sizeof(from);
    ssize_t const result =
        recvfrom(pimpl->handle, buffer, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (result <= 0)
        return false;
    // The datagram has already been taken from the queue here, so one whose sender cannot be named
    // is lost. One longer than size has been cut to it, and its rest is gone too.
    if (!SocketUtils::SocketAddressToHostAddress(reinterpret_cast<sockaddr const&>(from), sender))
        return false;
    received = static_cast<unsigned long>(result);
    return true;
}

bool SocketUDP::SetBroadcastSupported(bool supported) {
    int const value = supported ? 1 : 0;
    // Without this option Linux refuses a send to a broadcast address with EACCES.
    return pimpl->handle >= 0 && setsockopt(pimpl->handle, SOL_SOCKET, SO_BROADCAST, &value, sizeof(value)) == 0;
}

}  // namespace kesh
