#include "viewer/data/Discovery/DiscoveryDatagrams.h"

#include "VeApi/NetworkMessageLayout.h"

#include <algorithm>
#include <string>

namespace kesh {

using namespace NetworkMessages;

namespace {

// The length of the well-formed UTF-8 sequence at the start of `bytes`, 0 when there is none.
size_t GetSequenceLength(std::span<uint8_t const> bytes) {
    uint8_t const lead = bytes[0];
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    uint8_t low = 0x80;  // the range of the first continuation byte, which rules out
    uint8_t high = 0xBF; // overlong forms, surrogates and values above U+10FFFF
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (bytes.size() < length || bytes[1] < low || bytes[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

// The NUL-ended name at the start of `rest`, of at most kMaxDatagramNameSize bytes; null
// when no NUL comes in time. `rest` moves past the NUL.
std::optional<String> TakeName(std::span<uint8_t const>& rest) {
    size_t const searched = std::min(rest.size(), kMaxDatagramNameSize + 1);
    auto const end = std::find(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(searched), 0);
    if (end == rest.begin() + static_cast<std::ptrdiff_t>(searched))
        return std::nullopt;
    size_t const length = static_cast<size_t>(end - rest.begin());
    String name = DiscoveryDatagrams::ToValidUTF8(rest.first(length));
    rest = rest.subspan(length + 1);
    return name;
}

}  // namespace

String DiscoveryDatagrams::ToValidUTF8(std::span<uint8_t const> bytes) {
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t const length = GetSequenceLength(bytes);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            bytes = bytes.subspan(1);
            continue;
        }
        text.append(reinterpret_cast<char const*>(bytes.data()), length);
        bytes = bytes.subspan(length);
    }
    return String(std::move(text));
}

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
    if (!applicationName || rest.size() != kHelloPortSize + kHelloProcessIDSize)
        return std::nullopt;
    hello.hostName = std::move(*hostName);
    hello.applicationName = std::move(*applicationName);
    hello.port = static_cast<uint16_t>(ReadLittle(rest.data(), kHelloPortSize));
    hello.processID = ReadLittle(rest.data() + kHelloPortSize, kHelloProcessIDSize);
    return hello;
}

std::optional<uint16_t> DiscoveryDatagrams::ParseBye(std::span<uint8_t const> datagram) {
    if (datagram.size() != kByeSize || datagram[0] != static_cast<uint8_t>(NetworkMessageType::DiscoveryBye))
        return std::nullopt;
    return static_cast<uint16_t>(ReadLittle(datagram.data() + kByePortOffset, 2));
}

}  // namespace kesh
