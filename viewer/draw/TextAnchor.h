#pragma once

#include "kesh-core/Math/Matrix4x4.h"
#include "kesh-core/Math/Rectangle.h"
#include "viewer/draw/GlyphProvider.h"

#include <cstdint>

namespace kesh {

// The point of a text block that lands on the drawing position.
enum class TextAnchor : uint32_t {
    TopLeft = 0,
    TopCenter = 1,
    TopRight = 2,
    MiddleLeft = 3,
    Center = 4,
    MiddleRight = 5,
    BaselineLeft = 6,
    BaselineCenter = 7,
    BaselineRight = 8,
    BottomLeft = 9,
    BottomCenter = 10,
    BottomRight = 11,
};

// How the lines of a block of several lines align against each other.
enum class TextAlignment : uint32_t {
    Left = 0,
    Center = 1,
    Right = 2,
};

// The translation that puts the anchor point of a block with these bounds (in layout
// coordinates: x 0 at the pen's start, y 0 on the first line's ascender line) on the origin:
// left and top anchors use 0, right and bottom ones the bounds' right and bottom, centres the
// bounds' centre rounded half away from zero, baselines the ascender. The identity for a
// value outside the enumeration, and an empty rectangle (no visible character, corners at
// their sentinels) counts as the point at the origin.
Matrix4x4 BuildAnchor(TextAnchor anchor, FontMetrics const& metrics, Rectangle<int> const& bounds);

}  // namespace kesh
