/*
 * Turns the system's binary addresses into "host:port" text and gathers what a sender needs to
 * announce itself: the machine's name and the broadcast addresses to send to. The functions keep
 * no state between calls. The IPv4 texts they build have the form SocketPimpl::BuildAddress splits
 * again.
 */
#include "VeApi/Internal/Output/Internal/SocketUtils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
        // Copied into a variable of the exact type, so the fields are read without relying on the
        // alignment or type of the caller's storage.
        std::memcpy(&ipv4, &socketAddress, sizeof(ipv4));
        if (inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof(text)) == nullptr)
            return false;
        // The port is stored in network byte order: bytes 0x1F 0x90 become 8080 on any machine.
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
    // The last byte is held back and stays zero, because gethostname need not terminate a name it
    // had to cut.
    if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0')
        return std::nullopt;
    return std::string(name);
}

std::vector<std::string> GetBroadcastAddresses(uint16_t port) {
    std::string const suffix = ":" + std::to_string(port);
    // Put in first, so the list is not empty even when the adapters cannot be read.
    std::vector<std::string> addresses{"127.255.255.255" + suffix};
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return addresses;
    for (ifaddrs const* entry = list; entry != nullptr; entry = entry->ifa_next) {
        unsigned const wanted = IFF_UP | IFF_BROADCAST;
        // Both flags must be set. The broadcast pointer alone proves nothing: on a point-to-point
        // link the same field holds the address of the other end.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_broadaddr == nullptr ||
            (entry->ifa_flags & wanted) != wanted || (entry->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        sockaddr_in broadcast;
        std::memcpy(&broadcast, entry->ifa_broadaddr, sizeof(broadcast));
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &broadcast.sin_addr, text, sizeof(text)) == nullptr)
            continue;
        std::string address = text + suffix;
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.push_back(std::move(address));
    }
    freeifaddrs(list);
    return addresses;
}

}  // namespace kesh::SocketUtils
