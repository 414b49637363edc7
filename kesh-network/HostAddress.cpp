/*
 * Builds IPv4 addresses from either their text or their number and fills in the other half, so
 * that the broadcast calculation can work on numbers alone and still return a printable address,
 * and joins an address with its port into one endpoint text.
 */
#include "kesh-network/HostAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

namespace kesh {

IPv4Number::IPv4Number() : text("0.0.0.0") {}

IPv4Number::IPv4Number(char const* dottedText) : text(dottedText) {
    in_addr address{};
    if (dottedText != nullptr && inet_pton(AF_INET, dottedText, &address) == 1)
        number = address.s_addr;
}

IPv4Number::IPv4Number(uint32_t networkOrderNumber) : number(networkOrderNumber) {
    in_addr address{};
    address.s_addr = networkOrderNumber;
    char buffer[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, buffer, sizeof(buffer)) != nullptr)
        text = String(buffer);
}

IPv4Number GetSubnetBroadcastAddress(IPv4Number const& address, IPv4Number const& mask) {
    // Both numbers are in network byte order, so the bit operations need no conversion.
    return IPv4Number(address.number | ~mask.number);
}

HostAddress::HostAddress(IPv4Number address, uint16_t portNumber)
    : ip(std::move(address)), portText(String(static_cast<unsigned short>(portNumber))), port(portNumber) {
    // Reads ip rather than the parameter, which has been moved from by now.
    text = ip.text + ":" + portText;
}

}  // namespace kesh
