// The "Host" and "Origin" headers of requests to the REST server: the input is split at
// line ends into host values, a blank line, then origin values. A request that passes names
// the loop-back address or localhost with the server's port, once, and the same origin.
#include "fuzz/FuzzSupport.h"
#include "viewer/app/RESTRequestChecks.h"

#include <cstdint>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    constexpr uint16_t kPort = 43210;
    std::string_view text(reinterpret_cast<char const*>(data), size);
    std::vector<std::string_view> hosts;
    std::vector<std::string_view> origins;
    bool inOrigins = false;
    while (!text.empty()) {
        size_t const end = text.find('\n');
        std::string_view const line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() && !inOrigins) {
            inOrigins = true;
            continue;
        }
        (inOrigins ? origins : hosts).push_back(line);
    }
    if (!IsAllowedRequest(hosts, origins, kPort))
        return 0;

    auto isLoopBack = [](std::string_view authority) {
        std::string lower(authority);
        for (char& c : lower)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return lower == "127.0.0.1:43210" || lower == "localhost:43210";
    };
    KESH_FUZZ_CHECK(hosts.size() == 1 && isLoopBack(hosts[0]));
    KESH_FUZZ_CHECK(origins.size() <= 1);
    if (!origins.empty()) {
        KESH_FUZZ_CHECK(origins[0].size() > 7);
        KESH_FUZZ_CHECK(isLoopBack(origins[0].substr(7)));
    }
    return 0;
}
