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

}  // namespace kesh
