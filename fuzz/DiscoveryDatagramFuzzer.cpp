// The discovery service's readers of hello and bye datagrams, which arrive from anyone on the
// network: nothing is read past the datagram, and what is accepted keeps the layout's limits
// with names that are valid UTF-8.
#include "fuzz/FuzzSupport.h"
#include "viewer/data/Discovery/DiscoveryDatagrams.h"
#include "VeApi/NetworkMessageLayout.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kesh {
namespace {

// Every byte of a name may have become the three bytes of U+FFFD.
constexpr size_t kMaxNameBytes = 3 * NetworkMessages::kMaxDatagramNameSize;

bool IsValidUTF8(String const& text) {
    return String::IsValidUTF8(text.GetView());
}

}  // namespace
}  // namespace kesh

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    using namespace kesh;
    // A copy of exactly the datagram's size, so that AddressSanitizer sees any read past it.
    std::vector<uint8_t> const datagram(data, data + size);
    std::span<uint8_t const> const bytes(datagram.data(), datagram.size());

    if (auto const hello = DiscoveryDatagrams::ParseHello(bytes)) {
        KESH_FUZZ_CHECK(size >= NetworkMessages::kMinHelloSize && size <= NetworkMessages::kMaxHelloSize);
        KESH_FUZZ_CHECK(hello->processID < (uint64_t{1} << 48));
        KESH_FUZZ_CHECK(hello->hostName.GetNumBytes() <= kMaxNameBytes);
        KESH_FUZZ_CHECK(hello->applicationName.GetNumBytes() <= kMaxNameBytes);
        KESH_FUZZ_CHECK(IsValidUTF8(hello->hostName) && IsValidUTF8(hello->applicationName));
    }
    if (DiscoveryDatagrams::ParseBye(bytes))
        KESH_FUZZ_CHECK(size == NetworkMessages::kByeSize);
    return 0;
}
