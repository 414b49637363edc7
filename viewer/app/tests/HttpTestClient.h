#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kesh::test {

// One HTTP/1.1 exchange over a fresh loop-back connection, written byte for byte as given
// (no encoding of the target), read to the connection's end.
struct HttpReply {
    int status = 0;  // 0 when no answer came
    std::string contentType;
    std::string body;
};

// `headers` are whole lines, each ending in "\r\n"; without a "Host:" line the request
// names 127.0.0.1 and the port.
HttpReply SendRequest(uint16_t port, std::string_view method, std::string_view target, std::string_view headers = {},
                      std::string_view body = {});
inline HttpReply Get(uint16_t port, std::string_view target, std::string_view headers = {}) {
    return SendRequest(port, "GET", target, headers);
}

// The header line that carries the server's key, from the page's address ("...#key=<key>").
inline std::string KeyHeaderOf(std::string_view pageAddress) {
    size_t const key = pageAddress.find("#key=");
    return "X-Sampler-Key: " + std::string(key == std::string_view::npos ? "" : pageAddress.substr(key + 5)) + "\r\n";
}

}  // namespace kesh::test
