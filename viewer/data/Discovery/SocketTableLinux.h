#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kesh {

struct HostAddress;

// The TCP or UDP sockets of this machine with the users who own them, as the system lists
// them ("/proc/net/tcp" and "/proc/net/tcp6", or the same for udp). Every user on the machine
// can reach every address of it: an announcement from one of them names a port, and the
// owner of the socket there says whose program it is, whatever the announcement claims.
// A value; any thread.
class SocketTableLinux {
public:
    enum class Protocol { TCP, UDP };

    // One end of a socket. An IPv6 socket bound to an IPv4-mapped address counts as IPv4.
    struct Endpoint {
        enum class Kind : uint8_t { IPv4, IPv6Any, IPv6Other };
        Kind kind = Kind::IPv4;
        // In network byte order, as IPv4Number::number; 0 for every IPv4 address.
        uint32_t ipv4 = 0;
        uint16_t port = 0;
    };
    struct Row {
        Endpoint local;
        Endpoint remote;
        // The kernel's TCP state number; UDP sockets have theirs too.
        uint8_t state = 0;
        uid_t owner = 0;
    };

    // The system's tables for the protocol as they are now; empty when they can't be read.
    static SocketTableLinux Read(Protocol protocol);
    // Adds the rows of one table's text; lines that are no rows are skipped.
    void Append(std::string_view text);
    // Adds the rows of another read: a socket in either counts.
    void Add(SocketTableLinux const& other);

    // The user whose socket takes TCP connections to that IPv4 address and port: the owner
    // of the listeners bound to it, to every IPv4 address or to its IPv4-mapped form. A
    // listener on every IPv6 address counts only when there is none of those: two users'
    // sockets can't both take IPv4 connections on one port, so beside one that does, another
    // user's can only be an IPv6-only one. Empty when none listens, or several users do.
    std::optional<uid_t> FindListenerOwner(uint32_t address, uint16_t port) const;
    // The user whose UDP socket sent a datagram from that address and port: empty unless
    // every socket that can send from there is that one user's.
    std::optional<uid_t> FindSenderOwner(uint32_t address, uint16_t port) const;
    // The owner of the TCP connection's end at `local` whose peer is `remote`; empty when
    // there is no such connection (any more).
    std::optional<uid_t> FindConnectionOwner(HostAddress const& local, HostAddress const& remote) const;

private:
    std::vector<Row> rows;
};

}  // namespace kesh
