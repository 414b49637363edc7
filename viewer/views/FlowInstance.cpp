/*
 * Derives the bend of a flow curve from its horizontal span and tells the pipeline how such
 * instances lie in memory. The instance stream is described by FlowInstance's own layout, so its
 * members and the attribute list have to change together.
 */
#include "viewer/views/FlowInstance.h"

#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"
#include "viewer/draw/PrimitiveState.h"
#include "viewer/views/ViewPrograms.h"

#include <algorithm>
#include <array>

namespace kesh {

namespace {

constexpr char kFlowsProgram[] = "Flows";

RenderState BuildFlowState() {
    RenderState state = BuildPrimitiveState(PrimitiveBlend::Opaque, false);
    state.primitiveTopology = PrimitiveTopology::LINE_STRIP;
    return state;
}

}  // namespace

FlowInstance FlowInstance::Between(float x0, float y0, float x1, float y1, float intensity) {
    float const dx = x1 - x0;
    // Halfway, at dx = 325, this gives 3.0 - 1.9 * 275 / 550 = 2.05; a flow running leftwards has
    // a negative dx and clamps to 3.0.
    return {std::clamp(3.0f - 1.9f * (dx - 50.0f) / 550.0f, 1.1f, 3.0f), x0, y0, dx, y1 - y0, intensity};
}

bool SetupFlowPipeline(PassProcessorGfx& pass) {
    static std::array<VertexStreamFormat, 2> const streams = [] {
        std::array<VertexStreamFormat, 2> formats;
        formats[0].vertexFormat.attributes.push_back(VertexAttribute{0, VertexAttributeType::FLOAT1, 4});
        formats[0].vertexFormat.stride = 4;
        formats[1].isPerInstance = true;
        formats[1].vertexFormat.attributes.push_back(VertexAttribute{1, VertexAttributeType::FLOAT1, 4});
        // Covers startX, startY, dx and dy as one vector, so these four must stay adjacent and in
        // this order.
        formats[1].vertexFormat.attributes.push_back(VertexAttribute{2, VertexAttributeType::FLOAT4, 16});
        formats[1].vertexFormat.attributes.push_back(VertexAttribute{3, VertexAttributeType::FLOAT1, 4});
        formats[1].vertexFormat.stride = sizeof(FlowInstance);
        return formats;
    }();
    return SetupViewProgram(pass, kFlowsProgram, streams, BuildFlowState());
}

}  // namespace kesh
