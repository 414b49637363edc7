#pragma once

#include <cstdint>

namespace kesh {

// Displays and windows count in points of the global screen space; the X server counts in
// pixels, `scale` (the backing scale, at least 1) times as many. One rule for positions and
// sizes alike.
inline int ToScreenPixels(int points, int32_t scale) {
    return points * scale;
}

// Rounded down, so that a position left of or above the origin stays there.
inline int ToScreenPoints(int pixels, int32_t scale) {
    return pixels >= 0 ? pixels / scale : -((-pixels + scale - 1) / scale);
}

}  // namespace kesh
