#pragma once

#include "kesh-core/ArrayProxy.h"
#include "kesh-core/Math/Vector.h"
#include "viewer/draw/PrimitiveBlend.h"

#include <boost/container/small_vector.hpp>

#include <array>
#include <cstddef>
#include <cstdint>

namespace kesh {

class PassProcessorGfx;
struct PassRect;

// Polylines of any width with anti-aliased, feathered edges and round joins and caps, each
// strip one indexed draw of program "KESH_WIDE_LINES": the points go to the GPU as the corners
// of one quad per segment and as a storage block in which the fragment stage measures the
// distance to the segments. Coordinates are pixels relative to the viewport's top-left corner,
// whole numbers at pixel centres. All per-strip data lives in the frame's transient regions.
// Used by the one thread that records the pass.
class WideLines {
public:
    // The fragment stage's storage block has room for this many points.
    static constexpr size_t kMaxPoints = 128;

    // The 100 bytes pushed for one strip.
    struct PushConstants {
        std::array<float, 16> transform;
        Vector4f color;
        Vector2f viewportOffset;
        float halfLineWidth = 0.0f;
        float feather = 0.0f;
        uint32_t sharpCorners = 0;
    };
    static_assert(sizeof(PushConstants) == 100, "the shader's push-constant block");

    // What a strip pushes in the viewport: the pixel-to-clip matrix that puts whole-numbered
    // coordinates on pixel centres, the colour (premultiplied by its alpha for Alpha and
    // Additive), the viewport's top-left corner, half the width, the feather and the flag.
    static PushConstants BuildPushConstants(PassRect const& viewport, float lineWidth, Vector4f const& color,
                                            PrimitiveBlend blend, float feather, bool sharpCorners);

    // Replaces the strip.
    void SetPoints(ArrayProxy<Vector2f const> newPoints);
    ArrayProxy<Vector2f const> GetPoints() const { return {points.data(), points.size()}; }

    // Draws the points as an open strip. Draws nothing below 2 points or when an allocation
    // or the pipeline fails; above kMaxPoints, nothing after an error line (callers split
    // longer polylines). With more than two points and a stencil attachment in the pass, the
    // pass's stencil is cleared to 0 and each pixel is written once per strip, so overlapping
    // quads don't darken translucent lines.
    void DrawInternal(PassProcessorGfx& pass, float lineWidth, Vector4f const& color, PrimitiveBlend blend,
                      float feather, bool sharpCorners);
    // Draws the points as a closed loop and leaves them as they were. With sharp corners every
    // point moves outwards along its miter by half the width first, which gives a clockwise
    // loop mitred outer corners.
    void DrawLoop(PassProcessorGfx& pass, float lineWidth, Vector4f const& color, PrimitiveBlend blend,
                  float feather, bool sharpCorners);

private:
    boost::container::small_vector<Vector2f, 8> points;
    // Pixel to clip space, column-major, rewritten by every draw.
    std::array<float, 9> transform{};
};

}  // namespace kesh
