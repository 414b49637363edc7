#pragma once

struct sockaddr;

namespace kesh {

struct HostAddress;

// Conversions between the system's socket addresses and HostAddress values.
namespace SocketUtils {

// An IPv4 address becomes its HostAddress; any other family gives a warning and false, with
// `out` unchanged. The address must be as large as its family says (a sockaddr_storage
// holds any).
bool SocketAddressToHostAddress(sockaddr const& address, HostAddress& out);

}  // namespace SocketUtils
}  // namespace kesh
