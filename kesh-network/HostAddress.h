#pragma once

#include "kesh-core/String.h"

#include <cstdint>

namespace kesh {

// An IPv4 address: its dotted-decimal text and its number in network byte order (laid out
// like the address word of an in_addr). The two always describe the same address, except
// that a text which is no dotted-decimal address keeps its characters with the number 0.
// A value; any thread.
struct IPv4Number {
    // "0.0.0.0", 0: a placeholder until a value is assigned.
    IPv4Number();
    // The text as given (empty for null), taken as ASCII; the number is 0 when the text is
    // no dotted-decimal IPv4 address.
    explicit IPv4Number(char const* dottedText);
    // The number unchanged; the text is its dotted-decimal form.
    explicit IPv4Number(uint32_t networkOrderNumber);

    String text;
    uint32_t number = 0;
};

// The broadcast address of the subnet that `address` lies in: every bit that is clear in
// `mask` set in `address`.
IPv4Number GetSubnetBroadcastAddress(IPv4Number const& address, IPv4Number const& mask);

// An IPv4 address with a port (host byte order). `text` ("127.0.0.1:9960") is the identity
// of an endpoint: two addresses are the same endpoint exactly when their texts are equal.
// A value; any thread.
struct HostAddress {
    HostAddress() : HostAddress(IPv4Number(), 0) {}
    HostAddress(IPv4Number address, uint16_t portNumber);

    bool operator==(HostAddress const& other) const { return text.GetView() == other.text.GetView(); }

    IPv4Number ip;
    String portText;
    uint16_t port = 0;
    String text;
};

}  // namespace kesh
