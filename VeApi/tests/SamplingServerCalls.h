#pragma once

#include "VeApi/IVeApiSamplingServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kesh::test {

// Runs a list or statistics call as a host does: first without room, then with the size it
// asked for, until the text fits. The text comes back without its zero.
template <typename Operation>
std::string ReadText(Operation&& operation) {
    std::vector<char8_t> buffer;
    for (int attempt = 0; attempt < 10; ++attempt) {
        uint64_t size = buffer.size();
        if (operation(buffer.data(), size)) {
            EXPECT_EQ(size, std::strlen(reinterpret_cast<char const*>(buffer.data())) + 1);
            return std::string(reinterpret_cast<char const*>(buffer.data()), size - 1);
        }
        EXPECT_GT(size, buffer.size());
        buffer.resize(size);
    }
    ADD_FAILURE() << "the text never fit";
    return {};
}

struct SessionAnswer {
    uint16_t status;
    std::string text;  // what the buffer holds afterwards
    uint64_t size;
    uint16_t port;
};

// Posts a request from a buffer of `capacity` bytes, which holds as much of the body and its
// terminating zero as fits.
inline SessionAnswer PostSession(IVeApiSamplingServer& server, std::string const& body, uint64_t capacity = 256) {
    std::vector<char8_t> buffer(capacity, 0);
    std::memcpy(buffer.data(), body.c_str(), std::min<uint64_t>(capacity, body.size() + 1));
    uint64_t size = capacity;
    uint16_t port = 0;
    uint16_t const status = server.PostSession(buffer.data(), size, &port);
    auto const end = std::find(buffer.begin(), buffer.end(), char8_t(0));
    return {status, std::string(buffer.begin(), end), size, port};
}

// A request for the process; by default for every thread, folding recursion.
inline std::string SessionBody(uint64_t pid, std::string const& more = R"("threadIDs":[],"foldRecursions":true)") {
    return "{\"pid\":" + std::to_string(pid) + "," + more + "}";
}

}  // namespace kesh::test
