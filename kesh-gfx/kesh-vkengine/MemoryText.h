#pragma once

#include "kesh-core/String.h"

#include <cstdint>

namespace kesh {

// A byte count as the statistics texts show it: MiB in single precision with one digit
// after the point ("1.5" for 1572864 bytes, "0.0" for none).
inline String FormatMegabytes(uint64_t bytes) {
    float const megabytes = static_cast<float>(bytes) / 1024.0f * (1.0f / 1024.0f);
    return String(megabytes, 1);
}

// Memory heap and memory property flags as the statistics texts show them: the names of the
// set bits in bit order, joined by " | " ("DeviceLocal | HostVisible"), "{}" for none. Bits
// without a name are left out.
String FormatHeapFlags(uint32_t bits);
String FormatMemoryPropertyFlags(uint32_t bits);

}  // namespace kesh
