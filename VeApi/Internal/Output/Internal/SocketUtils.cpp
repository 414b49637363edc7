#include "VeApi/Internal/Output/Internal/SocketUtils.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kesh::SocketUtils {

bool InitSocketsIfNeeded() {
    return true;
}

bool SocketAddressToHostAddress(sockaddr const& socketAddress, std::string& address) {
    char text[INET6_ADDRSTRLEN] = {};
    unsigned port = 0;
    if (socketAddress.sa_family == AF_INET) {
        sockaddr_in ipv4;
        std::memcpy(&ipv4, &socketAddress, sizeof(ipv4));
        if (inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof(text)) == nullptr)
            return false;
        port = ntohs(ipv4.sin_port);
    } else if (socketAddress.sa_family == AF_INET6) {
        sockaddr_in6 ipv6;
        std::memcpy(&ipv6, &socketAddress, sizeof(ipv6));
        if (inet_ntop(AF_INET6, &ipv6.sin6_addr, text, sizeof(text)) == nullptr)
            return false;
        port = ntohs(ipv6.sin6_port);
    } else {
        return false;
    }
    address = std::string(text) + ":" + std::to_string(port);
    return true;
}

std::optional<std::string> GetHostName() {
    char name[512] = {};
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0')
        return std::nullopt;
    return std::string(name);
}

}  // namespace kesh::SocketUtils
