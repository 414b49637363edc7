/*
 * Turns a laid-out text into one instanced draw, a four-vertex strip per visible character. Draw
 * picks the program by raster mode, sets up the pipeline, binds the atlas and the instances,
 * pushes matrix and colour, and only then draws; a failure in any of the earlier steps ends it.
 * Instances reach the mesh after construction, through SetInstances, so a mesh that never got them
 * draws nothing. CreateForFrame runs the path for a single run, from the layout in
 * GlyphMeshFactory to a mesh ready for Draw.
 */
#include "viewer/draw/GlyphMesh.h"

#include "kesh-core/String.h"
#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/UniformBindings.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SamplerState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"
#include "viewer/draw/GlyphMeshFactory.h"
#include "viewer/draw/ShaderBinEmbeddedVkTools.h"

#include <array>

namespace kesh {

namespace {

VertexStreamFormat const& InstanceStream() {
    static VertexStreamFormat const stream = [] {
        // The stream steps once per instance, so the four vertices of a strip share one record:
        // four ints for the pixel rectangle, then four floats for the atlas rectangle. A change to
        // GlyphMesh::Instance must be matched here.
        VertexStreamFormat format;
        format.isPerInstance = true;
        format.vertexFormat.attributes.push_back(VertexAttribute{0, VertexAttributeType::SINT4, 16});
        format.vertexFormat.attributes.push_back(VertexAttribute{1, VertexAttributeType::FLOAT4, 16});
        format.vertexFormat.stride = sizeof(GlyphMesh::Instance);
        return format;
    }();
    return stream;
}

// Premultiplied alpha over what is there.
RenderState const& TextRenderState() {
    static RenderState const state = [] {
        RenderState text;
        text.primitiveTopology = PrimitiveTopology::TRIANGLE_STRIP;
        text.depthTestEnabled = false;
        text.depthWriteEnabled = true;
        text.depthTestFunc = DepthTestFunc::LEQUAL;
        text.blendEnabled = true;
        // The source counts in full because Draw has already multiplied the colour by its alpha; a
        // source-alpha factor would apply it twice.
        text.sourceColorFactor = text.sourceAlphaFactor = BlendFactor::ONE;
        text.targetColorFactor = text.targetAlphaFactor = BlendFactor::THEIR_ALPHA_INVERSE;
        return text;
    }();
    return state;
}

}  // namespace

GlyphMesh::GlyphMesh(ImageHandle const& atlasImage, GlyphRasterMode rasterMode, Rectangle<int> const& meshBounds,
                     unsigned long instanceCount)
    : atlas(atlasImage), mode(rasterMode), bounds(meshBounds), count(instanceCount) {}

std::unique_ptr<GlyphMesh> GlyphMesh::CreateForFrame(GlyphMap& glyphMap, String const& text, TextAnchor anchor,
                                                     TextAlignment alignment, PassProcessorGfx& pass) {
    GlyphMeshFactory factory(glyphMap);
    factory.Add(text, 0, 0, anchor, alignment);
    return factory.Instantiate(pass);
}

bool GlyphMesh::Draw(PassProcessorGfx& pass, Vector4f const& color, int x, int y, float rotation) const {
    if (count == 0 || std::holds_alternative<std::monostate>(instances))
        return false;
    // Both distance-field modes share one program: they differ in how the provider makes the
    // field, not in how it is drawn.
    bool const distanceField = mode == GlyphRasterMode::Sdf || mode == GlyphRasterMode::Bsdf;
    ProgramHandle const program = pass.GetManagers().shaderManager->LoadProgram(
        distanceField ? ShaderBinEmbeddedVkTools::DRAW_TEXT_SDF : ShaderBinEmbeddedVkTools::DRAW_TEXT_BITMAP);
    if (!program.IsValid() || !pass.SetupPipeline(program, SpecializationConstants(), InstanceStream(), TextRenderState()))
        return false;
    UniformBindings bindings;
    // Linear filters, nearest between mip levels, clamped to the edge.
    if (!bindings.SetBinding(0, 0, atlas, SamplerState()) || !pass.BindUniforms(bindings))
        return false;

    // wvp = P x T x R: turned about the anchor point, moved there, then viewport pixels to clip
    // space (z scaled by 0.01).
    PassRect const& viewport = pass.GetViewport();
    float const w = static_cast<float>(viewport.x1 - viewport.x0);
    float const h = static_cast<float>(viewport.y1 - viewport.y0);
    // Listed column by column, so the last four numbers are the translation. A pixel x becomes 2x
    // / w - 1: with w = 800, x = 0 gives -1, 400 gives 0 and 800 gives 1.
    Matrix4x4 const projection(std::array<float, 16>{2.0f / w, 0, 0, 0, 0, 2.0f / h, 0, 0, 0, 0, 0.01f, 0, -1, -1, 0, 1});
    Matrix4x4 translation;
    translation.At(0, 3) = static_cast<float>(x);
    translation.At(1, 3) = static_cast<float>(y);
    // The rotation acts first, while the anchor point is still the origin of the instances'
    // coordinates.
    Matrix4x4 const wvp = projection * translation * Matrix4x4::BuildR(0, 0, -rotation);
    struct {
        std::array<float, 16> wvp;
        Vector4f color;
    } constants{};
    for (size_t i = 0; i < 16; ++i)
        constants.wvp[i] = wvp[i];
    // For example, (1, 0.5, 0, 0.5) is pushed as (0.5, 0.25, 0, 0.5).
    constants.color = {color.x * color.w, color.y * color.w, color.z * color.w, color.w};
    static_assert(sizeof(constants) == 80, "the text programs' push-constant block");

    bool bound = false;
    if (VertexHandle const* buffer = std::get_if<VertexHandle>(&instances)) {
        VertexBufferBinding const binding{*buffer, 0};
        bound = pass.BindVertexBuffers(0, ArrayProxy<VertexBufferBinding const>(&binding, 1));
    } else {
        // std::get can't throw here: the empty state was turned away at the top and a vertex
        // buffer has just been ruled out.
        bound = pass.BindVertexBuffer(std::get<StreamedVertices>(instances));
    }
    if (!bound)
        return false;
    pass.PushConstants(&constants, sizeof(constants));
    pass.Draw(4, count);
    return true;
}

}  // namespace kesh
