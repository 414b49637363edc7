#pragma once

#include "kesh-core/String.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kesh {

// What a library host announces in a hello datagram.
struct DiscoveryHello {
    uint32_t version = 0;
    // Valid UTF-8 of at most 64 bytes as sent; bytes that are no UTF-8 are kept as U+FFFD.
    String hostName;
    String applicationName;
    uint16_t port = 0;
    // The low 48 bits of the host's process identifier.
    uint64_t processID = 0;
};

// The discovery datagrams as they arrive from outside: anything may come, so each reader
// accepts only the exact layout and never reads past the datagram.
namespace DiscoveryDatagrams {

// Null unless the datagram is one whole hello: the type, the version, two names of at most
// 64 bytes each ended by their NUL, the port and the process identifier, and nothing after.
std::optional<DiscoveryHello> ParseHello(std::span<uint8_t const> datagram);
// The announced TCP port; null unless the datagram is a bye of exactly 7 bytes.
std::optional<uint16_t> ParseBye(std::span<uint8_t const> datagram);

}  // namespace DiscoveryDatagrams
}  // namespace kesh
