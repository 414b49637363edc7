/*
 * Translates render state enumerations into Vulkan values and writes a whole render state as XML
 * attributes. Two kinds of constant tables carry the work: name tables that pair each enumerator
 * with its text, handed out by the GetEnumNames overloads, and Vulkan tables that Translate
 * indexes by the enumerator's number. WriteTo passes every listed field, with a converter to text,
 * through one helper that compares it with a reference state.
 */
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"

#include "kesh-gfx/kesh-vkll/Utils/XMLAttributeText.h"

#include <tinyxml2.h>

#include <cassert>

namespace kesh {

namespace {

// Each entry names its enumerator, so the pairing does not hang on position as it does in the
// Vulkan tables further down.
constexpr EnumName<PrimitiveTopology> kTopologyNames[] = {
    {PrimitiveTopology::POINT_LIST, "POINT_LIST"},         {PrimitiveTopology::LINE_LIST, "LINE_LIST"},
    {PrimitiveTopology::LINE_STRIP, "LINE_STRIP"},         {PrimitiveTopology::TRIANGLE_LIST, "TRIANGLE_LIST"},
    {PrimitiveTopology::TRIANGLE_STRIP, "TRIANGLE_STRIP"}, {PrimitiveTopology::TRIANGLE_FAN, "TRIANGLE_FAN"}};
constexpr EnumName<FillMode> kFillModeNames[] = {
    {FillMode::SOLID, "SOLID"}, {FillMode::WIREFRAME, "WIREFRAME"}, {FillMode::POINTS, "POINTS"}};
constexpr EnumName<CullMode> kCullModeNames[] = {
    {CullMode::NONE, "NONE"}, {CullMode::CLOCKWISE, "CLOCKWISE"}, {CullMode::COUNTER_CLOCKWISE, "COUNTER_CLOCKWISE"}};
constexpr EnumName<BlendEquation> kBlendEquationNames[] = {
    {BlendEquation::ADD, "ADD"}, {BlendEquation::SUBTRACT, "SUBTRACT"},
    {BlendEquation::REVERSE_SUBTRACT, "REVERSE_SUBTRACT"}, {BlendEquation::MIN, "MIN"}, {BlendEquation::MAX, "MAX"}};
constexpr EnumName<BlendFactor> kBlendFactorNames[] = {
    {BlendFactor::ZERO, "ZERO"},
    {BlendFactor::ONE, "ONE"},
    {BlendFactor::OUR_ALPHA, "OUR_ALPHA"},
    {BlendFactor::OUR_ALPHA_INVERSE, "OUR_ALPHA_INVERSE"},
    {BlendFactor::THEIR_ALPHA, "THEIR_ALPHA"},
    {BlendFactor::THEIR_ALPHA_INVERSE, "THEIR_ALPHA_INVERSE"},
    {BlendFactor::THEIR_COLOR, "THEIR_COLOR"},
    {BlendFactor::THEIR_COLOR_INVERSE, "THEIR_COLOR_INVERSE"}};
constexpr EnumName<DepthTestFunc> kDepthTestFuncNames[] = {
    {DepthTestFunc::ALWAYS, "ALWAYS"}, {DepthTestFunc::LESS, "LESS"},       {DepthTestFunc::LEQUAL, "LEQUAL"},
    {DepthTestFunc::EQUAL, "EQUAL"},   {DepthTestFunc::NOTEQUAL, "NOTEQUAL"}, {DepthTestFunc::GEQUAL, "GEQUAL"},
    {DepthTestFunc::GREATER, "GREATER"}, {DepthTestFunc::NEVER, "NEVER"}};
// The spelling is NOT_EQUAL here but NOTEQUAL for the depth test, so the two sets of texts are not
// interchangeable.
constexpr EnumName<StencilTestFunc> kStencilTestFuncNames[] = {
    {StencilTestFunc::NEVER, "NEVER"},     {StencilTestFunc::LESS, "LESS"},
    {StencilTestFunc::LEQUAL, "LEQUAL"},   {StencilTestFunc::EQUAL, "EQUAL"},
    {StencilTestFunc::NOT_EQUAL, "NOT_EQUAL"}, {StencilTestFunc::GEQUAL, "GEQUAL"},
    {StencilTestFunc::GREATER, "GREATER"}, {StencilTestFunc::ALWAYS, "ALWAYS"}};
constexpr EnumName<StencilOp> kStencilOpNames[] = {
    {StencilOp::KEEP, "KEEP"},
    {StencilOp::ZERO, "ZERO"},
    {StencilOp::REPLACE, "REPLACE"},
    {StencilOp::INCREMENT_AND_CLAMP, "INCREMENT_AND_CLAMP"},
    {StencilOp::DECREMENT_AND_CLAMP, "DECREMENT_AND_CLAMP"},
    {StencilOp::INVERT, "INVERT"},
    {StencilOp::INCREMENT_AND_WRAP, "INCREMENT_AND_WRAP"},
    {StencilOp::DECREMENT_AND_WRAP, "DECREMENT_AND_WRAP"}};

// The entry of `table` at the enumerator's number.
template <typename Vulkan, size_t N, typename Enum>
Vulkan Translate(Vulkan const (&table)[N], Enum value) {
    // A negative number turns into a huge index here and fails the same bound check as one that is
    // too large.
    size_t const index = static_cast<size_t>(value);
    assert(index < N && "enumerator outside its enumeration");
    // With asserts compiled out, a number outside the table yields the first entry instead of
    // reading past the end: 6 in the six-entry topology table gives ePointList.
    return index < N ? table[index] : table[0];
}

template <typename Enum>
std::string NameText(Enum value) {
    return GetEnumName(value);
}

}  // namespace

// The unnamed argument only selects the overload by its type; its value is ignored. The spans
// point at constant arrays with static storage, so they stay valid after the call.
std::span<EnumName<PrimitiveTopology> const> GetEnumNames(PrimitiveTopology) { return kTopologyNames; }
std::span<EnumName<FillMode> const> GetEnumNames(FillMode) { return kFillModeNames; }
std::span<EnumName<CullMode> const> GetEnumNames(CullMode) { return kCullModeNames; }
std::span<EnumName<BlendEquation> const> GetEnumNames(BlendEquation) { return kBlendEquationNames; }
std::span<EnumName<BlendFactor> const> GetEnumNames(BlendFactor) { return kBlendFactorNames; }
std::span<EnumName<DepthTestFunc> const> GetEnumNames(DepthTestFunc) { return kDepthTestFuncNames; }
std::span<EnumName<StencilTestFunc> const> GetEnumNames(StencilTestFunc) { return kStencilTestFuncNames; }
std::span<EnumName<StencilOp> const> GetEnumNames(StencilOp) { return kStencilOpNames; }

vk::PrimitiveTopology ToVulkan(PrimitiveTopology value) {
    using T = vk::PrimitiveTopology;
    // Position is the only link to the enumeration: number 3 gives eTriangleList. Reordering or
    // inserting an enumerator without the same change here shifts the results silently.
    static constexpr T table[] = {T::ePointList,     T::eLineList,      T::eLineStrip,
                                  T::eTriangleList, T::eTriangleStrip, T::eTriangleFan};
    return Translate(table, value);
}

vk::PolygonMode ToVulkan(FillMode value) {
    // Vulkan accepts eLine and ePoint only on a device created with the fillModeNonSolid feature.
    static constexpr vk::PolygonMode table[] = {vk::PolygonMode::eFill, vk::PolygonMode::eLine, vk::PolygonMode::ePoint};
    return Translate(table, value);
}

vk::CullModeFlagBits ToVulkan(CullMode value) {
    using C = vk::CullModeFlagBits;
    // Vulkan culls by facing, not by winding, so which winding entries 1 and 2 remove depends on
    // the front face set in the pipeline.
    static constexpr C table[] = {C::eNone, C::eFront, C::eBack};
    return Translate(table, value);
}

vk::BlendOp ToVulkan(BlendEquation value) {
    using B = vk::BlendOp;
    // For eMin and eMax Vulkan ignores the blend factors, so the source and target factors then
    // have no effect.
    static constexpr B table[] = {B::eAdd, B::eSubtract, B::eReverseSubtract, B::eMin, B::eMax};
    return Translate(table, value);
}

vk::CompareOp ToVulkan(DepthTestFunc value) {
    using C = vk::CompareOp;
    // The order differs from Vulkan's own numbering, so a plain cast would be wrong: number 2 is
    // eLessOrEqual here, while Vulkan's value 2 is eEqual.
    static constexpr C table[] = {C::eAlways,   C::eLess,           C::eLessOrEqual, C::eEqual,
                                  C::eNotEqual, C::eGreaterOrEqual, C::eGreater,     C::eNever};
    return Translate(table, value);
}

vk::CompareOp ToVulkan(StencilTestFunc value) {
    using C = vk::CompareOp;
    // The ends are swapped against the depth table: number 0 gives eNever here and eAlways there.
    // The fallback for a number out of range differs in the same way.
    static constexpr C table[] = {C::eNever,    C::eLess,           C::eLessOrEqual, C::eEqual,
                                  C::eNotEqual, C::eGreaterOrEqual, C::eGreater,     C::eAlways};
    return Translate(table, value);
}

vk::StencilOp ToVulkan(StencilOp value) {
    using S = vk::StencilOp;
    // This order happens to match Vulkan's numbering from 0 to 7; the table still brings the bound
    // check in Translate.
    static constexpr S table[] = {S::eKeep,   S::eZero,           S::eReplace,         S::eIncrementAndClamp,
                                  S::eDecrementAndClamp, S::eInvert, S::eIncrementAndWrap, S::eDecrementAndWrap};
    return Translate(table, value);
}

// For the source factor, "our" is the source and "their" the destination, so entry 2 is eSrcAlpha
// and entry 4 eDstAlpha.
vk::BlendFactor ToVulkanSourceFactor(BlendFactor value) {
    using F = vk::BlendFactor;
    static constexpr F table[] = {F::eZero,     F::eOne,              F::eSrcAlpha, F::eOneMinusSrcAlpha,
                                  F::eDstAlpha, F::eOneMinusDstAlpha, F::eDstColor, F::eOneMinusDstColor};
    return Translate(table, value);
}

// The sides swap for the target: "our" is now the destination and "their" the source. Ordinary
// alpha blending is therefore entry 2 as source factor and entry 5 as target factor; a source
// alpha of 0.25 weighs the source by 0.25 and the destination by 0.75.
vk::BlendFactor ToVulkanTargetFactor(BlendFactor value) {
    using F = vk::BlendFactor;
    static constexpr F table[] = {F::eZero,     F::eOne,              F::eDstAlpha, F::eOneMinusDstAlpha,
                                  F::eSrcAlpha, F::eOneMinusSrcAlpha, F::eSrcColor, F::eOneMinusSrcColor};
    return Translate(table, value);
}

void WriteTo(tinyxml2::XMLElement& element, RenderState const& state, bool onlyDifferences,
             RenderState const& reference) {
    // One member pointer reads both the state and the reference, so a field cannot be compared
    // with a different one by mistake.
    auto const write = [&](char const* name, auto RenderState::*field, auto const& toText) {
        WriteByDifference(element, name, state.*field, onlyDifferences, reference.*field, toText);
    };
    auto const boolText = BoolToXMLText;
    auto const floatText = FloatToXMLText;
    auto const unsignedText = [](uint32_t value) { return UnsignedToXMLText(value); };
    // Attribute names repeat the field names. The list is written by hand, so a field added to
    // RenderState stays out of the XML until it gets a line here.
    write("primitiveTopology", &RenderState::primitiveTopology, NameText<PrimitiveTopology>);
    write("fillMode", &RenderState::fillMode, NameText<FillMode>);
    write("cullMode", &RenderState::cullMode, NameText<CullMode>);
    write("depthBiasEnabled", &RenderState::depthBiasEnabled, boolText);
    // Both bias values are passed on even when depthBiasEnabled is false; the same holds for blend
    // and stencil settings whose switch is off.
    write("constantDepthBias", &RenderState::constantDepthBias, floatText);
    write("depthBiasSlopeFactor", &RenderState::depthBiasSlopeFactor, floatText);
    write("blendEnabled", &RenderState::blendEnabled, boolText);
    write("colorBlendEquation", &RenderState::colorBlendEquation, NameText<BlendEquation>);
    write("alphaBlendEquation", &RenderState::alphaBlendEquation, NameText<BlendEquation>);
    // The factors are written by their relative names, so the same text in a source and a target
    // attribute stands for different Vulkan factors: OUR_ALPHA is eSrcAlpha in one and eDstAlpha
    // in the other.
    write("sourceColorFactor", &RenderState::sourceColorFactor, NameText<BlendFactor>);
    write("sourceAlphaFactor", &RenderState::sourceAlphaFactor, NameText<BlendFactor>);
    write("targetColorFactor", &RenderState::targetColorFactor, NameText<BlendFactor>);
    write("targetAlphaFactor", &RenderState::targetAlphaFactor, NameText<BlendFactor>);
    // The four masks are compared one by one, not as a group.
    write("colorWriteMask0", &RenderState::colorWriteMask0, boolText);
    write("colorWriteMask1", &RenderState::colorWriteMask1, boolText);
    write("colorWriteMask2", &RenderState::colorWriteMask2, boolText);
    write("colorWriteMask3", &RenderState::colorWriteMask3, boolText);
    write("depthTestEnabled", &RenderState::depthTestEnabled, boolText);
    write("depthWriteEnabled", &RenderState::depthWriteEnabled, boolText);
    write("depthTestFunc", &RenderState::depthTestFunc, NameText<DepthTestFunc>);
    write("stencilTestEnabled", &RenderState::stencilTestEnabled, boolText);
    // One set of stencil settings is written, with no separate front and back values, although
    // Vulkan holds them per face.
    write("stencilTestFunc", &RenderState::stencilTestFunc, NameText<StencilTestFunc>);
    write("stencilFailOp", &RenderState::stencilFailOp, NameText<StencilOp>);
    write("stencilPassOp", &RenderState::stencilPassOp, NameText<StencilOp>);
    write("stencilDepthFailOp", &RenderState::stencilDepthFailOp, NameText<StencilOp>);
    write("stencilCompareMask", &RenderState::stencilCompareMask, unsignedText);
    write("stencilReference", &RenderState::stencilReference, unsignedText);
    write("stencilWriteMask", &RenderState::stencilWriteMask, unsignedText);
}

}  // namespace kesh
