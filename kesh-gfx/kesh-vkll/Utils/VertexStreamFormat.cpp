/*
 * Maps vertex attribute types to Vulkan formats and writes vertex stream descriptions as XML. One
 * table, kTypes, supplies both the XML names and the formats, and is indexed by the enumerator's
 * value. Writing runs downwards: a stream writes its own attribute, decides whether its vertex
 * format needs writing at all, and then has each vertex attribute write itself in full.
 */
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include "kesh-gfx/kesh-vkll/Utils/XMLAttributeText.h"

#include <tinyxml2.h>

#include <array>
#include <cassert>

namespace kesh {

namespace {

// The name is first so that the macro's nested braces fill it, then the format.
struct TypeEntry {
    EnumName<VertexAttributeType> name;
    vk::Format format;
};

// The name is the stringized enumerator, so the XML text cannot drift from the enumeration's
// spelling.
#define KESH_VERTEX_TYPE(type, format) {{VertexAttributeType::type, #type}, vk::Format::format}
// Rows must stand in the enumeration's order, since GetFormat uses the enumerator's value as the
// index. FLOAT3 has the value 34, and row 34 holds eR32G32B32Sfloat.
constexpr TypeEntry kTypes[] = {
    KESH_VERTEX_TYPE(SBYTE1, eR8Sint),          KESH_VERTEX_TYPE(SBYTE2, eR8G8Sint),
    KESH_VERTEX_TYPE(SBYTE4, eR8G8B8A8Sint),    KESH_VERTEX_TYPE(SBYTE1_NORM, eR8Snorm),
    KESH_VERTEX_TYPE(SBYTE2_NORM, eR8G8Snorm),  KESH_VERTEX_TYPE(SBYTE4_NORM, eR8G8B8A8Snorm),
    KESH_VERTEX_TYPE(UBYTE1, eR8Uint),          KESH_VERTEX_TYPE(UBYTE2, eR8G8Uint),
    KESH_VERTEX_TYPE(UBYTE4, eR8G8B8A8Uint),    KESH_VERTEX_TYPE(UBYTE1_NORM, eR8Unorm),
    KESH_VERTEX_TYPE(UBYTE2_NORM, eR8G8Unorm),  KESH_VERTEX_TYPE(UBYTE4_NORM, eR8G8B8A8Unorm),
    KESH_VERTEX_TYPE(SSHORT1, eR16Sint),        KESH_VERTEX_TYPE(SSHORT2, eR16G16Sint),
    KESH_VERTEX_TYPE(SSHORT4, eR16G16B16A16Sint), KESH_VERTEX_TYPE(SSHORT1_NORM, eR16Snorm),
    KESH_VERTEX_TYPE(SSHORT2_NORM, eR16G16Snorm), KESH_VERTEX_TYPE(SSHORT4_NORM, eR16G16B16A16Snorm),
    KESH_VERTEX_TYPE(USHORT1, eR16Uint),        KESH_VERTEX_TYPE(USHORT2, eR16G16Uint),
    KESH_VERTEX_TYPE(USHORT4, eR16G16B16A16Uint), KESH_VERTEX_TYPE(USHORT1_NORM, eR16Unorm),
    KESH_VERTEX_TYPE(USHORT2_NORM, eR16G16Unorm), KESH_VERTEX_TYPE(USHORT4_NORM, eR16G16B16A16Unorm),
    KESH_VERTEX_TYPE(SINT1, eR32Sint),          KESH_VERTEX_TYPE(SINT2, eR32G32Sint),
    KESH_VERTEX_TYPE(SINT3, eR32G32B32Sint),    KESH_VERTEX_TYPE(SINT4, eR32G32B32A32Sint),
    KESH_VERTEX_TYPE(UINT1, eR32Uint),          KESH_VERTEX_TYPE(UINT2, eR32G32Uint),
    KESH_VERTEX_TYPE(UINT3, eR32G32B32Uint),    KESH_VERTEX_TYPE(UINT4, eR32G32B32A32Uint),
    KESH_VERTEX_TYPE(FLOAT1, eR32Sfloat),       KESH_VERTEX_TYPE(FLOAT2, eR32G32Sfloat),
    KESH_VERTEX_TYPE(FLOAT3, eR32G32B32Sfloat), KESH_VERTEX_TYPE(FLOAT4, eR32G32B32A32Sfloat),
};
#undef KESH_VERTEX_TYPE

constexpr size_t kNumTypes = std::size(kTypes);
// This catches a missing or extra row but not two rows in the wrong order.
static_assert(kNumTypes == 36, "every vertex attribute type has its entry");

// A span needs the names side by side, while kTypes has a format after each one, so the names are
// copied into their own array at compile time.
constexpr auto kTypeNames = [] {
    std::array<EnumName<VertexAttributeType>, kNumTypes> names{};
    for (size_t i = 0; i < kNumTypes; ++i)
        names[i] = kTypes[i].name;
    return names;
}();

}  // namespace

// The argument only selects the overload. The span refers to static data and stays usable for the
// whole run.
std::span<EnumName<VertexAttributeType> const> GetEnumNames(VertexAttributeType) {
    return kTypeNames;
}

vk::Format VertexAttribute::GetFormat() const {
    // An explicit format is returned as it is; only a held type goes through the table.
    if (vk::Format const* format = std::get_if<vk::Format>(&typeOrFormat))
        return *format;
    size_t const index = static_cast<size_t>(std::get<VertexAttributeType>(typeOrFormat));
    assert(index < kNumTypes && "vertex attribute type outside its enumeration");
    return index < kNumTypes ? kTypes[index].format : vk::Format::eUndefined;
}

void VertexAttribute::Serialize(tinyxml2::XMLElement& element, bool onlyDifferences,
                                VertexAttribute const& reference) const {
    WriteByDifference(element, "location", location, onlyDifferences, reference.location,
                      [](uint32_t value) { return UnsignedToXMLText(value); });
    // Which of the two attributes is present tells a reader which alternative was held, so it is
    // written even when it equals the reference's.
    if (VertexAttributeType const* type = std::get_if<VertexAttributeType>(&typeOrFormat))
        element.SetAttribute("type", GetEnumName(*type));
    else
        element.SetAttribute("format", VulkanToXMLText(std::get<vk::Format>(typeOrFormat)).c_str());
    WriteByDifference(element, "size", size, onlyDifferences, reference.size, UnsignedToXMLText);
}

void VertexStreamFormat::Serialize(tinyxml2::XMLElement& element, bool onlyDifferences,
                                   VertexStreamFormat const& reference) const {
    WriteByDifference(element, "isPerInstance", isPerInstance, onlyDifferences, reference.isPerInstance,
                      BoolToXMLText);
    // Equality includes the stride, so two formats that differ in stride alone still get the child
    // written, though the stride itself does not appear in it.
    if (onlyDifferences && vertexFormat == reference.vertexFormat)
        return;
    tinyxml2::XMLDocument& document = *element.GetDocument();
    // Created even for an empty attribute list, so a format emptied relative to the reference
    // shows as an empty element.
    tinyxml2::XMLElement* formatElement = document.NewElement(VertexFormat::XML_NODE_NAME);
    element.InsertEndChild(formatElement);
    VertexAttribute const defaultAttribute;
    for (VertexAttribute const& attribute : vertexFormat.attributes) {
        tinyxml2::XMLElement* attributeElement = document.NewElement(VertexAttribute::XML_NODE_NAME);
        formatElement->InsertEndChild(attributeElement);
        // With false passed, the default attribute is never compared against; it only fills the
        // parameter. Attributes are not matched one by one with the reference's, so each must be
        // complete by itself.
        attribute.Serialize(*attributeElement, false, defaultAttribute);
    }
}

}  // namespace kesh
