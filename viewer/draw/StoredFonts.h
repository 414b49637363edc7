#pragma once

#include "kesh-core/ArrayProxy.h"

#include <cstdint>

namespace kesh {

// The two TrueType fonts stored whole in the program: the drawing tools' default font and the
// statistics overlay's font. The bytes live as long as the program.
ArrayProxy<uint8_t const> GetNotoSansRegular();
ArrayProxy<uint8_t const> GetNotoMonoRegular();

}  // namespace kesh
