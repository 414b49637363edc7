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

namespace kesh {

// The theme colour divided by 1.3 (each 8-bit component truncated), opaque: the background
// of the GPU views, a step darker than the panels around them.
inline Vector4f DarkenedThemeColor(uint32_t argb) {
    auto const component = [argb](int shift) {
        return static_cast<float>(static_cast<int>(static_cast<float>((argb >> shift) & 0xFF) * 0.7692308f)) / 255.0f;
    };
    return {component(16), component(8), component(0), 1.0f};
}

}  // namespace kesh
