#pragma once

#include <optional>
#include <string>

struct sockaddr;

namespace kesh::SocketUtils {

// Nothing needs preparing on this platform.
bool InitSocketsIfNeeded();

// "a.b.c.d:port" for IPv4, the standard text without brackets and ":port" for IPv6; false
// for any other family, leaving address as it was.
bool SocketAddressToHostAddress(sockaddr const& socketAddress, std::string& address);

// The machine's name as the system reports it; empty when it reports none.
std::optional<std::string> GetHostName();

}  // namespace kesh::SocketUtils
