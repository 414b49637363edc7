/*
 * Checks untrusted discovery bytes and turns them into a hello or a bye's port, giving null as
 * soon as the size, the type or the layout is off. A hello has no fixed layout after its version,
 * so a view that shrinks with each name taken marks the place reached, and what is left at the end
 * must be exactly the fixed-size tail. No state is kept between calls.
 */
#include "viewer/data/Discovery/DiscoveryDatagrams.h"

#include "VeApi/NetworkMessageLayout.h"

#include <algorithm>
#include <string>

namespace kesh {

using namespace NetworkMessages;

namespace {

// The NUL-ended name at the start of `rest`, of at most kMaxDatagramNameSize bytes; null
// when no NUL comes in time. `rest` moves past the NUL.
std::optional<String> TakeName(std::span<uint8_t const>& rest) {
    // One byte more than the longest name is searched, to leave room for the NUL: a name of
    // exactly kMaxDatagramNameSize bytes passes, one a byte longer does not. The minimum keeps the
    // search inside the datagram.
    size_t const searched = std::min(rest.size(), kMaxDatagramNameSize + 1);
    auto const end = std::find(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(searched), 0);
    if (end == rest.begin() + static_cast<std::ptrdiff_t>(searched))
        return std::nullopt;
    size_t const length = static_cast<size_t>(end - rest.begin());
    String name = String::ToValidUTF8(std::string_view(reinterpret_cast<char const*>(rest.data()), length));
    // The NUL was found inside `rest`, so length + 1 is at most its size; a name that ends the
    // datagram leaves an empty view.
    rest = rest.subspan(length + 1);
    return name;
}

}  // namespace

std::optional<DiscoveryHello> DiscoveryDatagrams::ParseHello(std::span<uint8_t const> datagram) {
    if (datagram.size() < kMinHelloSize || datagram.size() > kMaxHelloSize ||
        datagram[0] != static_cast<uint8_t>(NetworkMessageType::DiscoveryHello))
        return std::nullopt;
    DiscoveryHello hello;
    hello.version = static_cast<uint32_t>(ReadLittle(datagram.data() + kHelloVersionOffset, 4));
    std::span<uint8_t const> rest = datagram.subspan(kHelloHostNameOffset);
    std::optional<String> hostName = TakeName(rest);
    if (!hostName)
        return std::nullopt;
    std::optional<String> applicationName = TakeName(rest);
    // Equality refuses both a cut tail and extra bytes, and the two reads below rely on it to stay
    // within the datagram. Empty names are accepted.
    if (!applicationName || rest.size() != kHelloPortSize + kHelloProcessIDSize)
        return std::nullopt;
    hello.hostName = std::move(*hostName);
    hello.applicationName = std::move(*applicationName);
    hello.port = static_cast<uint16_t>(ReadLittle(rest.data(), kHelloPortSize));
    hello.processID = ReadLittle(rest.data() + kHelloPortSize, kHelloProcessIDSize);
    return hello;
}

std::optional<uint16_t> DiscoveryDatagrams::ParseBye(std::span<uint8_t const> datagram) {
    // The size is compared first, so an empty datagram never has its first byte read.
    if (datagram.size() != kByeSize || datagram[0] != static_cast<uint8_t>(NetworkMessageType::DiscoveryBye))
        return std::nullopt;
    return static_cast<uint16_t>(ReadLittle(datagram.data() + kByePortOffset, 2));
}

}  // namespace kesh
