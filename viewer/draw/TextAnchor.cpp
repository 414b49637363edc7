/*
 * Turns an anchor choice into a translation matrix by negating the anchor point's coordinates in
 * the block. The point comes from the bounds, except that baselines take y from the font's
 * ascender.
 */
#include "viewer/draw/TextAnchor.h"

#include <cmath>

namespace kesh {

Matrix4x4 BuildAnchor(TextAnchor anchor, FontMetrics const& metrics, Rectangle<int> const& bounds) {
    // A block without visible characters has nothing to anchor: its sentinel corners would
    // overflow every sum below.
    bool const empty = bounds.x0 > bounds.x1 || bounds.y0 > bounds.y1;
    Rectangle<int> const box = empty ? Rectangle<int>{} : bounds;
    // std::round takes halves away from zero.
    float const cx = std::round((static_cast<float>(box.x0) + static_cast<float>(box.x1)) / 2.0f);
    // Corners 0 and 5 give 2.5 and so 3, while -5 and 0 give -3. Adding as floats avoids integer
    // overflow.
    float const cy = std::round((static_cast<float>(box.y0) + static_cast<float>(box.y1)) / 2.0f);
    float const right = static_cast<float>(box.x1);
    float const bottom = static_cast<float>(box.y1);
    float const ascender = static_cast<float>(metrics.ascender);
    float x = 0.0f;
    float y = 0.0f;
    // There is no default case, so an unknown value leaves both offsets at 0.
    switch (anchor) {
    case TextAnchor::TopLeft: break;
    case TextAnchor::TopCenter: x = -cx; break;
    case TextAnchor::TopRight: x = -right; break;
    case TextAnchor::MiddleLeft: y = -cy; break;
    case TextAnchor::Center: x = -cx; y = -cy; break;
    case TextAnchor::MiddleRight: x = -right; y = -cy; break;
    // With an ascender of 12 the block moves by -12, even when it is empty.
    case TextAnchor::BaselineLeft: y = -ascender; break;
    case TextAnchor::BaselineCenter: x = -cx; y = -ascender; break;
    case TextAnchor::BaselineRight: x = -right; y = -ascender; break;
    case TextAnchor::BottomLeft: y = -bottom; break;
    case TextAnchor::BottomCenter: x = -cx; y = -bottom; break;
    case TextAnchor::BottomRight: x = -right; y = -bottom; break;
    }
    // Starts as the identity; the last column holds the translation.
    Matrix4x4 translation;
    translation.At(0, 3) = x;
    translation.At(1, 3) = y;
    return translation;
}

}  // namespace kesh
