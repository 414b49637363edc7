#pragma once

#include "viewer/draw/PrimitiveBlend.h"

namespace kesh {

struct RenderState;
struct VertexStreamFormat;

// The pipeline state of filled shapes and wide lines: a triangle list, filled, no culling, no
// depth test (the depth-write flag set, compare less-or-equal) and no stencil, blended by
// `blend`. With `premultiplied` the colour arrives multiplied by its alpha (lines), so Alpha and
// Additive take it as it is; otherwise (fills) they weigh it by its alpha. Opaque draws without
// blending; Multiply takes the destination times the colour.
RenderState BuildPrimitiveState(PrimitiveBlend blend, bool premultiplied);

// One vertex stream of two-float positions, 8 bytes per vertex, location 0.
VertexStreamFormat const& GetPositionStream();

}  // namespace kesh
