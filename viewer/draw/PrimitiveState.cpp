/*
 * Builds the fixed pipeline state and the position-only vertex layout for 2D fills; RenderTools
 * passes both to SetupPipeline before it binds its Vector2f corners.
 */
#include "viewer/draw/PrimitiveState.h"

#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

namespace kesh {

RenderState BuildPrimitiveState(PrimitiveBlend blend, bool premultiplied) {
    RenderState state;
    state.primitiveTopology = PrimitiveTopology::TRIANGLE_LIST;
    state.fillMode = FillMode::SOLID;
    state.cullMode = CullMode::NONE;
    state.depthTestEnabled = false;
    state.depthWriteEnabled = true;
    state.depthTestFunc = DepthTestFunc::LEQUAL;
    state.stencilTestEnabled = false;
    state.stencilTestFunc = StencilTestFunc::ALWAYS;
    // A colour already multiplied by its alpha must not be weighed twice: 0.8 at alpha 0.5 arrives
    // as 0.4 and is taken whole, where OUR_ALPHA would cut it to 0.2.
    BlendFactor const source = premultiplied ? BlendFactor::ONE : BlendFactor::OUR_ALPHA;
    switch (blend) {
    case PrimitiveBlend::Opaque:
        break;
    case PrimitiveBlend::Alpha:
        state.blendEnabled = true;
        state.sourceColorFactor = state.sourceAlphaFactor = source;
        state.targetColorFactor = state.targetAlphaFactor = BlendFactor::THEIR_ALPHA_INVERSE;
        break;
    case PrimitiveBlend::Additive:
        state.blendEnabled = true;
        state.sourceColorFactor = state.sourceAlphaFactor = source;
        state.targetColorFactor = state.targetAlphaFactor = BlendFactor::ONE;
        break;
    case PrimitiveBlend::Multiply:
        state.blendEnabled = true;
        state.sourceColorFactor = state.sourceAlphaFactor = BlendFactor::ZERO;
        // On the target side THEIR means the source: a destination of 0.5 under a colour of 0.4
        // becomes 0.2, and the ZERO above keeps the source itself from being added.
        state.targetColorFactor = state.targetAlphaFactor = BlendFactor::THEIR_COLOR;
        break;
    }
    return state;
}

VertexStreamFormat const& GetPositionStream() {
    // Built once, at the first call, which C++ makes thread-safe; the reference stays valid for
    // later callers.
    static VertexStreamFormat const stream = [] {
        VertexStreamFormat format;
        format.vertexFormat.attributes.push_back(VertexAttribute{0, VertexAttributeType::FLOAT2, 8});
        format.vertexFormat.stride = 8;
        return format;
    }();
    return stream;
}

}  // namespace kesh
