#pragma once

#include "kesh-core/String.h"

#include <cstdint>
#include <span>

namespace kesh {

// A device or driver UUID as the preload list names it: each byte in memory order as
// upper-case hexadecimal without leading zeros (0x00 "0", 0x0A "A", 0xAB "AB"), with no
// separator, so 16 to 32 characters.
String FormatPreloadUUID(std::span<uint8_t const, 16> uuid);

}  // namespace kesh
