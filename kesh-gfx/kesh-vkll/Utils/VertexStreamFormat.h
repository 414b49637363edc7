#pragma once

#include "kesh-core/EnumNames.h"

#include <boost/container/small_vector.hpp>
#include <vulkan/vulkan.hpp>

#include <cstdint>
#include <span>
#include <variant>

namespace tinyxml2 {
class XMLElement;
}

namespace kesh {

// The types a vertex attribute is read as; the names are the texts of the XML form. Byte and
// short types come in sizes 1, 2 and 4, 32-bit types also in size 3.
enum class VertexAttributeType : uint8_t {
    SBYTE1, SBYTE2, SBYTE4, SBYTE1_NORM, SBYTE2_NORM, SBYTE4_NORM,
    UBYTE1, UBYTE2, UBYTE4, UBYTE1_NORM, UBYTE2_NORM, UBYTE4_NORM,
    SSHORT1, SSHORT2, SSHORT4, SSHORT1_NORM, SSHORT2_NORM, SSHORT4_NORM,
    USHORT1, USHORT2, USHORT4, USHORT1_NORM, USHORT2_NORM, USHORT4_NORM,
    SINT1, SINT2, SINT3, SINT4, UINT1, UINT2, UINT3, UINT4,
    FLOAT1, FLOAT2, FLOAT3, FLOAT4
};

std::span<EnumName<VertexAttributeType> const> GetEnumNames(VertexAttributeType);

// One input of a vertex shader read from a vertex stream. A plain value; any thread.
struct VertexAttribute {
    static constexpr char const* XML_NODE_NAME = "VertexAttribute";

    // The held format, or the format of the held type. A type outside the enumeration is a
    // programming error (asserted); release builds get eUndefined for it.
    vk::Format GetFormat() const;
    // "location" and "size" by the difference rule; "type" (the type's name) or "format" (the
    // Vulkan format's name) always.
    void Serialize(tinyxml2::XMLElement& element, bool onlyDifferences, VertexAttribute const& reference) const;

    bool operator==(VertexAttribute const& other) const = default;

    uint32_t location = 0;
    std::variant<VertexAttributeType, vk::Format> typeOrFormat = VertexAttributeType::FLOAT3;
    // The bytes the attribute takes in the vertex; the offsets of the attributes after it add it up.
    uint64_t size = 12;
};

// The attributes of one vertex stream and the distance between its vertices.
struct VertexFormat {
    static constexpr char const* XML_NODE_NAME = "VertexFormat";

    bool operator==(VertexFormat const& other) const = default;

    boost::container::small_vector<VertexAttribute, 4> attributes;
    // 0: the stream has no vertices, and the pipeline factory skips it.
    uint64_t stride = 0;
};

// One vertex buffer binding of a pipeline.
struct VertexStreamFormat {
    // "isPerInstance" by the difference rule, then, unless `onlyDifferences` is set and the
    // vertex formats are equal, a "VertexFormat" child with one "VertexAttribute" child per
    // attribute, all of whose attributes are written. The stride is compared but never written.
    void Serialize(tinyxml2::XMLElement& element, bool onlyDifferences, VertexStreamFormat const& reference) const;

    bool operator==(VertexStreamFormat const& other) const = default;

    bool isPerInstance = false;
    VertexFormat vertexFormat;
};

}  // namespace kesh
