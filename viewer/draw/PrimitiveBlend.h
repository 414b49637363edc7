#pragma once

#include <cstdint>

namespace kesh {

// How filled shapes and lines combine with what is drawn below them.
enum class PrimitiveBlend : uint8_t {
    Opaque = 0,    // no blending
    Alpha = 1,     // over, with the colour's alpha
    Additive = 2,  // added, weighted by the colour's alpha
    Multiply = 3,  // the destination times the colour
};

}  // namespace kesh
