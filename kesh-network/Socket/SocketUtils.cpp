/*
 * Converts a system socket address by its family: IPv4 is translated, and everything else is
 * refused with a warning that tells IPv6 from other families.
 */
#include "kesh-network/Socket/SocketUtils.h"

#include "kesh-network/HostAddress.h"
#include "kesh-core/Logging/Logger.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace kesh {

bool SocketUtils::SocketAddressToHostAddress(sockaddr const& address, HostAddress& out) {
    switch (address.sa_family) {
        case AF_INET: {
            auto const& ipv4 = reinterpret_cast<sockaddr_in const&>(address);
            // The address word keeps network byte order for IPv4Number, but the port changes to
            // host order: the bytes 0x26 0xE9 become 9961.
            out = HostAddress(IPv4Number(ipv4.sin_addr.s_addr), ntohs(ipv4.sin_port));
            return true;
        }
        case AF_INET6:
            Logger::Instance().Print(LogLevel::Warning, "SocketAddressToHostAddress",
                                     ": IPv6 socket addresses are not supported.");
            return false;
        default:
            Logger::Instance().Print(LogLevel::Warning, "SocketAddressToHostAddress",
                                     ": Unable to convert socket address, unhandled socket family.");
            return false;
    }
}

}  // namespace kesh
