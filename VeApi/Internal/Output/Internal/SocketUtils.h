#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sockaddr;

namespace kesh::SocketUtils {

// Nothing needs preparing on this platform.
bool InitSocketsIfNeeded();

// "a.b.c.d:port" for IPv4, the standard text without brackets and ":port" for IPv6; false
// for any other family, leaving address as it was.
bool SocketAddressToHostAddress(sockaddr const& socketAddress, std::string& address);

// The machine's name as the system reports it; empty when it reports none.
std::optional<std::string> GetHostName();

// "a.b.c.d:port" for the loop-back broadcast address 127.255.255.255, then for the broadcast
// address of every network adapter that is up and has one, each once, in the system's order:
// where a datagram for every listener on the machine and on its networks goes, whatever the
// routes (a machine without a default route has no way to 255.255.255.255).
std::vector<std::string> GetBroadcastAddresses(uint16_t port);

}  // namespace kesh::SocketUtils
