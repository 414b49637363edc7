/*
 * Turns a polyline into one quad per segment and records it as a single indexed draw, with the
 * same points going along in a storage block. The stored points are the state the draws share: the
 * open-strip draw reads them, and the closed-loop draw changes and extends them, hands over to the
 * open-strip draw and then puts the originals back. A draw takes its transient memory first, then
 * sets up the pipeline, clears the stencil if it uses one, binds its resources and pushes the
 * constants. A failure on the way ends it before anything is drawn.
 */
#include "viewer/draw/WideLines.h"

#include "kesh-core/Logging/Logger.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"
#include "kesh-gfx/kesh-vkengine/Frame/UniformBindings.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"
#include "viewer/draw/PrimitiveState.h"
#include "viewer/draw/ShaderBinEmbeddedVkTools.h"

#include <cmath>
#include <cstring>

namespace kesh {

namespace {

Vector2f operator+(Vector2f a, Vector2f b) { return {a.x + b.x, a.y + b.y}; }
Vector2f operator-(Vector2f a, Vector2f b) { return {a.x - b.x, a.y - b.y}; }
Vector2f operator*(Vector2f a, float s) { return {a.x * s, a.y * s}; }

// The unit direction from a to b; the raw difference when the two coincide.
Vector2f Direction(Vector2f a, Vector2f b) {
    Vector2f const d = b - a;
    float const length = std::sqrt(d.x * d.x + d.y * d.y);
    // The zero check avoids a division by zero for repeated points. Their direction is (0, 0), so
    // the quad DrawInternal builds from it collapses onto the point and covers nothing.
    return length > 0.0f ? d * (1.0f / length) : d;
}

// Blending only where it shows: with a feather or a translucent colour; an opaque colour with
// hard edges is drawn as it is, whatever the mode.
RenderState BuildRenderState(Vector4f const& color, PrimitiveBlend blend, float feather, bool stencil) {
    bool const blended = feather != 0.0f || color.w < 1.0f;
    RenderState state = BuildPrimitiveState(blended ? blend : PrimitiveBlend::Opaque, true);
    if (stencil) {
        // The first fragment at a pixel finds 0, passes and raises the value to 1. A fragment of
        // an overlapping quad then compares 1 with the reference 0 and is dropped. This works only
        // if the stencil was cleared to 0 for this strip.
        state.stencilTestEnabled = true;
        state.stencilTestFunc = StencilTestFunc::EQUAL;
        state.stencilReference = 0;
        state.stencilPassOp = StencilOp::INCREMENT_AND_CLAMP;
        state.stencilFailOp = StencilOp::KEEP;
        state.stencilDepthFailOp = StencilOp::KEEP;
        state.stencilCompareMask = 0xFFFFFFFF;
        state.stencilWriteMask = 0xFFFFFFFF;
    }
    return state;
}

}  // namespace

WideLines::PushConstants WideLines::BuildPushConstants(PassRect const& viewport, float lineWidth,
                                                       Vector4f const& color, PrimitiveBlend blend, float feather,
                                                       bool sharpCorners) {
    // Both extents are divisors below, so the viewport must not be empty. With a width of 200, x =
    // 0 maps to 1/200 - 1 = -0.995 and x = 199 to 0.995, the centres of the first and last pixel.
    float const w = static_cast<float>(viewport.x1 - viewport.x0);
    float const h = static_cast<float>(viewport.y1 - viewport.y0);
    PushConstants constants;
    // x_clip = (2x + 1) / w - 1: whole-numbered coordinates fall on pixel centres.
    constants.transform = {2.0f / w, 0, 0, 0, 0, 2.0f / h, 0, 0, 0, 0, 1, 0, 1.0f / w - 1.0f, 1.0f / h - 1.0f, 0, 1};
    constants.color = color;
    // (1, 0.5, 0, 0.5) becomes (0.5, 0.25, 0, 0.5); the other modes get the colour as given. An
    // alpha of 1 changes nothing here, so the result also fits the opaque state BuildRenderState
    // picks for hard-edged opaque lines.
    if (blend == PrimitiveBlend::Alpha || blend == PrimitiveBlend::Additive)
        constants.color = {color.x * color.w, color.y * color.w, color.z * color.w, color.w};
    constants.viewportOffset = {static_cast<float>(viewport.x0), static_cast<float>(viewport.y0)};
    constants.halfLineWidth = lineWidth / 2.0f;
    constants.feather = feather;
    constants.sharpCorners = sharpCorners ? 1u : 0u;
    return constants;
}

void WideLines::SetPoints(ArrayProxy<Vector2f const> newPoints) { points.assign(newPoints.begin(), newPoints.end()); }

void WideLines::DrawInternal(PassProcessorGfx& pass, float lineWidth, Vector4f const& color, PrimitiveBlend blend,
                             float feather, bool sharpCorners) {
    size_t const n = points.size();
    if (n < 2)
        return;
    // DrawLoop appends its first point before it calls this, so a loop can have at most 127
    // corners.
    if (n > kMaxPoints) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot draw a line strip of ", n,
                                 " points, at most ", kMaxPoints, " fit the line shader.");
        return;
    }
    PassRect const& viewport = pass.GetViewport();
    PushConstants const constants = BuildPushConstants(viewport, lineWidth, color, blend, feather, sharpCorners);
    transform = {constants.transform[0], 0, 0, 0, constants.transform[5], 0, constants.transform[12],
                 constants.transform[13], 1};

    TransientAllocator& allocator = pass.GetTransientAllocator();
    size_t const segments = n - 1;
    // The storage holds a 16-byte header and 8 bytes per point, the vertices four 8-byte corners
    // per segment and the indices six 32-bit values per segment. Three points thus need 40, 64 and
    // 48 bytes.
    StreamedStorage const storage = allocator.AllocateStorageRegion(16 + 8 * n);
    StreamedVertices const vertices = allocator.AllocateVertexRegion(32 * segments);
    StreamedIndices const indices = allocator.AllocateIndexRegion(24 * segments);
    if (storage.IsEmpty() || vertices.IsEmpty() || indices.IsEmpty())
        return;
    // The point count sits in the first word; the other three pad the header so that the points
    // start at byte 16.
    uint32_t const header[4] = {static_cast<uint32_t>(n), 0, 0, 0};
    std::memcpy(storage.mappedData, header, sizeof(header));
    std::memcpy(static_cast<uint8_t*>(storage.mappedData) + sizeof(header), points.data(), 8 * n);

    // One quad per segment with a margin of half the (quad) width on every side.
    float const halfQuad = (sharpCorners ? 2.0f * lineWidth : lineWidth) / 2.0f;
    // For a line width of 4 the margin is 2, or 4 with sharp corners, which also covers the tip of
    // a right-angled miter, about 2.83 from its point.
    auto* corners = static_cast<Vector2f*>(vertices.mappedData);
    auto* order = static_cast<uint32_t*>(indices.mappedData);
    for (size_t i = 0; i < segments; ++i) {
        Vector2f const start = points[i];
        Vector2f const end = points[i + 1];
        Vector2f const d = Direction(start, end);
        // The direction turned by a quarter. For a segment from (10, 5) to (20, 5) with a margin
        // of 2, d is (1, 0) and m is (0, 1), which gives the corners (8, 7), (8, 3), (22, 7) and
        // (22, 3).
        Vector2f const m{-d.y, d.x};
        corners[4 * i + 0] = start - d * halfQuad + m * halfQuad;
        corners[4 * i + 1] = start - d * halfQuad - m * halfQuad;
        corners[4 * i + 2] = end + d * halfQuad + m * halfQuad;
        corners[4 * i + 3] = end + d * halfQuad - m * halfQuad;
        auto const base = static_cast<uint32_t>(4 * i);
        // Two triangles with the same winding that share the diagonal between corners 1 and 2.
        // Segments share no vertices, so each starts at its own multiple of four.
        uint32_t const quad[6] = {base, base + 2, base + 1, base + 1, base + 2, base + 3};
        std::memcpy(order + 6 * i, quad, sizeof(quad));
    }

    ShaderManager& shaders = *pass.GetManagers().shaderManager;
    ProgramHandle const program = shaders.LoadProgram(ShaderBinEmbeddedVkTools::WIDE_LINES);
    // Without a stencil aspect in the pass the strip is drawn without the once-per-pixel test.
    bool const stencil = n > 2 && pass.GetRecorder().HasStencilAttachment();
    // Two points make a single quad whose triangles don't overlap, so such a strip goes without
    // the stencil.
    RenderState const state = BuildRenderState(color, blend, feather, stencil);
    bool const ready = program.IsValid() &&
                       pass.SetupPipeline(program, SpecializationConstants(), GetPositionStream(), state);
    // The clear covers the whole render area, so this strip can paint over earlier ones, and
    // stencil values left by other draws in the pass are lost. It is recorded even when the
    // pipeline isn't ready.
    if (stencil) {
        vk::Rect2D const& area = pass.GetRecorder().GetRenderArea();
        pass.GetRecorder().Clear(area.offset.x, area.offset.y, area.extent.width, area.extent.height, std::nullopt,
                                 std::nullopt, 0u);
    }
    if (!ready)
        return;
    UniformBindings bindings;
    if (!bindings.SetBinding(0, 0, ArrayProxy<StreamedStorage const>(&storage, 1)) || !pass.BindUniforms(bindings))
        return;
    if (!pass.BindVertexBuffer(vertices) || !pass.BindIndexBuffer(indices, vk::IndexType::eUint32))
        return;
    pass.PushConstants(&constants, sizeof(constants));
    pass.DrawIndexed(6 * segments, 0, 0, 1, 0);
}

void WideLines::DrawLoop(PassProcessorGfx& pass, float lineWidth, Vector4f const& color, PrimitiveBlend blend,
                         float feather, bool sharpCorners) {
    size_t const n = points.size();
    if (n < 2)
        return;
    // Neighbours are read from this copy while the moved corners go into points; otherwise a miter
    // would be computed from a neighbour that had already moved. The copy also restores the strip
    // at the end.
    boost::container::small_vector<Vector2f, 8> const original(points.begin(), points.end());
    if (sharpCorners) {
        for (size_t i = 0; i < n; ++i) {
            Vector2f const previous = original[(i + n - 1) % n];
            Vector2f const next = original[(i + 1) % n];
            Vector2f const in = Direction(previous, original[i]);
            Vector2f const out = Direction(original[i], next);
            // The sum of both directions, turned by a quarter. At corner (10, 0) between (0, 0)
            // and (10, 10), in is (1, 0), out is (0, 1) and the miter (0.707, -0.707). The
            // denominator is 0.707, so a width of 4 moves the corner by 2 / 0.707 = 2.83 along it,
            // to (12, -2).
            Vector2f const miter = Direction({0, 0}, {in.y + out.y, -(in.x + out.x)});
            float const denominator = in.y * miter.x - in.x * miter.y;
            // Where the path turns straight back, in and out cancel and the miter is (0, 0). A
            // corner equal to the one before it has no incoming direction. Both give 0 here, and
            // the corner stays where it is.
            if (denominator != 0.0f)
                points[i] = original[i] + miter * ((lineWidth / 2.0f) / denominator);
        }
    }
    // Appended after the corners have moved, so the closing segment ends exactly on the moved
    // first corner.
    points.push_back(points.front());
    DrawInternal(pass, lineWidth, color, blend, feather, sharpCorners);
    points.assign(original.begin(), original.end());
}

}  // namespace kesh
