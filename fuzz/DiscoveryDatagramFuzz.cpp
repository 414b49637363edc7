// Feeds the discovery service's datagram readers arbitrary datagrams: nothing may be read
// past the datagram, and what is accepted must keep the layout's limits.
#include "viewer/data/Discovery/DiscoveryDatagrams.h"

#include "VeApi/NetworkMessageLayout.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

using namespace kesh;

namespace {

// Every byte of a name may have become the three bytes of U+FFFD.
constexpr size_t kMaxNameBytes = 3 * NetworkMessages::kMaxDatagramNameSize;

void Check(bool condition) {
    if (!condition)
        std::abort();
}

bool IsValidUTF8(String const& text) {
    String const again = DiscoveryDatagrams::ToValidUTF8(
        std::span(reinterpret_cast<uint8_t const*>(text.GetCString()), text.GetNumBytes()));
    return again.GetView() == text.GetView();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    // The service reads into a buffer of its own; a copy of exactly the datagram's size lets
    // AddressSanitizer see every read past its end.
    uint8_t* const datagram = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
    for (size_t i = 0; i < size; ++i)
        datagram[i] = data[i];
    std::span<uint8_t const> const bytes(datagram, size);

    if (auto const hello = DiscoveryDatagrams::ParseHello(bytes)) {
        Check(size >= NetworkMessages::kMinHelloSize && size <= NetworkMessages::kMaxHelloSize);
        Check(hello->processID < (uint64_t{1} << 48));
        Check(hello->hostName.GetNumBytes() <= kMaxNameBytes && hello->applicationName.GetNumBytes() <= kMaxNameBytes);
        Check(IsValidUTF8(hello->hostName) && IsValidUTF8(hello->applicationName));
    }
    if (DiscoveryDatagrams::ParseBye(bytes))
        Check(size == NetworkMessages::kByeSize);
    std::free(datagram);
    return 0;
}
