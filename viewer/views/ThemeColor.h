#pragma once

#include "kesh-core/Math/Vector.h"

#include <cstdint>

namespace kesh {

// A theme colour (0xAARRGGBB) as red, green, blue and alpha in 0..1.
inline Vector4f ThemeColorToVector(uint32_t argb) {
    return {static_cast<float>((argb >> 16) & 0xFF) / 255.0f, static_cast<float>((argb >> 8) & 0xFF) / 255.0f,
            static_cast<float>(argb & 0xFF) / 255.0f, static_cast<float>((argb >> 24) & 0xFF) / 255.0f};
}

// The same colour with the given alpha.
inline Vector4f ThemeColorToVector(uint32_t argb, float alpha) {
    Vector4f color = ThemeColorToVector(argb);
    color.w = alpha;
    return color;
}

}  // namespace kesh
