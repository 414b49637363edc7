#pragma once

#include "kesh-core/EnumNames.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <span>

namespace tinyxml2 {
class XMLElement;
}

namespace kesh {

// The enumerator names are the texts of the XML form; the comments give the Vulkan value the
// pipeline factory puts in their place.
enum class PrimitiveTopology : uint8_t {
    POINT_LIST, LINE_LIST, LINE_STRIP, TRIANGLE_LIST, TRIANGLE_STRIP, TRIANGLE_FAN  // the same names
};
enum class FillMode : uint8_t { SOLID, WIREFRAME, POINTS };                 // eFill, eLine, ePoint
// Front faces are the clockwise ones: CLOCKWISE culls clockwise triangles.
enum class CullMode : uint8_t { NONE, CLOCKWISE, COUNTER_CLOCKWISE };       // eNone, eFront, eBack
enum class BlendEquation : uint8_t { ADD, SUBTRACT, REVERSE_SUBTRACT, MIN, MAX };
// OUR names the side the factor multiplies (the fragment for a source factor, the attachment
// for a target factor), THEIR the other side.
enum class BlendFactor : uint8_t {
    ZERO, ONE, OUR_ALPHA, OUR_ALPHA_INVERSE, THEIR_ALPHA, THEIR_ALPHA_INVERSE, THEIR_COLOR, THEIR_COLOR_INVERSE
};
// Not the stencil test's order: ALWAYS comes first here.
enum class DepthTestFunc : uint8_t { ALWAYS, LESS, LEQUAL, EQUAL, NOTEQUAL, GEQUAL, GREATER, NEVER };
enum class StencilTestFunc : uint32_t { NEVER, LESS, LEQUAL, EQUAL, NOT_EQUAL, GEQUAL, GREATER, ALWAYS };
enum class StencilOp : uint32_t {
    KEEP, ZERO, REPLACE, INCREMENT_AND_CLAMP, DECREMENT_AND_CLAMP, INVERT, INCREMENT_AND_WRAP, DECREMENT_AND_WRAP
};

std::span<EnumName<PrimitiveTopology> const> GetEnumNames(PrimitiveTopology);
std::span<EnumName<FillMode> const> GetEnumNames(FillMode);
std::span<EnumName<CullMode> const> GetEnumNames(CullMode);
std::span<EnumName<BlendEquation> const> GetEnumNames(BlendEquation);
std::span<EnumName<BlendFactor> const> GetEnumNames(BlendFactor);
std::span<EnumName<DepthTestFunc> const> GetEnumNames(DepthTestFunc);
std::span<EnumName<StencilTestFunc> const> GetEnumNames(StencilTestFunc);
std::span<EnumName<StencilOp> const> GetEnumNames(StencilOp);

// The Vulkan values of the enumerations. A value outside its enumeration is a programming
// error (asserted); release builds get the enumeration's first Vulkan value for it.
vk::PrimitiveTopology ToVulkan(PrimitiveTopology value);
vk::PolygonMode ToVulkan(FillMode value);
vk::CullModeFlagBits ToVulkan(CullMode value);
vk::BlendOp ToVulkan(BlendEquation value);
vk::CompareOp ToVulkan(DepthTestFunc value);
vk::CompareOp ToVulkan(StencilTestFunc value);
vk::StencilOp ToVulkan(StencilOp value);
vk::BlendFactor ToVulkanSourceFactor(BlendFactor value);
vk::BlendFactor ToVulkanTargetFactor(BlendFactor value);

// The fixed-function state of a graphics pipeline. Field names are the XML attribute names;
// the pipeline manager finds pipelines by equality of all 28 fields (the floats compared as
// numbers). A plain value; any thread.
struct RenderState {
    bool operator==(RenderState const& other) const = default;

    PrimitiveTopology primitiveTopology = PrimitiveTopology::TRIANGLE_LIST;
    FillMode fillMode = FillMode::SOLID;
    CullMode cullMode = CullMode::NONE;
    bool depthBiasEnabled = false;
    float constantDepthBias = 0.0f;
    float depthBiasSlopeFactor = 0.0f;
    // For every colour attachment alike.
    bool blendEnabled = false;
    BlendEquation colorBlendEquation = BlendEquation::ADD;
    BlendEquation alphaBlendEquation = BlendEquation::ADD;
    BlendFactor sourceColorFactor = BlendFactor::ONE;
    BlendFactor sourceAlphaFactor = BlendFactor::ONE;
    BlendFactor targetColorFactor = BlendFactor::ZERO;
    BlendFactor targetAlphaFactor = BlendFactor::ZERO;
    // Red, green, blue and alpha of one mask for every colour attachment.
    bool colorWriteMask0 = true;
    bool colorWriteMask1 = true;
    bool colorWriteMask2 = true;
    bool colorWriteMask3 = true;
    bool depthTestEnabled = false;
    bool depthWriteEnabled = true;
    DepthTestFunc depthTestFunc = DepthTestFunc::LEQUAL;
    bool stencilTestEnabled = false;
    // Front and back faces alike.
    StencilTestFunc stencilTestFunc = StencilTestFunc::ALWAYS;
    StencilOp stencilFailOp = StencilOp::KEEP;
    StencilOp stencilPassOp = StencilOp::KEEP;
    StencilOp stencilDepthFailOp = StencilOp::KEEP;
    uint32_t stencilCompareMask = 0;
    uint32_t stencilReference = 0;
    uint32_t stencilWriteMask = 0;
};

// Sets up to 28 attributes on the element, one per field in field order, each named after its
// field and written by the difference rule against the reference's field. No child elements.
void WriteTo(tinyxml2::XMLElement& element, RenderState const& state, bool onlyDifferences,
             RenderState const& reference);

}  // namespace kesh
