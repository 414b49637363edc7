#pragma once

#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace kesh::test {

// One triangle's corners, x then y, in normalised device coordinates (y points down).
using Triangle = std::array<float, 6>;

// Passes two-component positions through.
inline constexpr char kPositionVert[] = R"(#version 450
layout(location = 0) in vec2 position;
void main() { gl_Position = vec4(position, 0.0, 1.0); }
)";
// The image of set 0, binding 0, sampled in its middle, times the tint of binding 1.
inline constexpr char kTintedFrag[] = R"(#version 450
layout(set = 0, binding = 0) uniform sampler2D image;
layout(set = 0, binding = 1) uniform Tint { vec4 tint; };
layout(location = 0) out vec4 color;
void main() { color = texture(image, vec2(0.5)) * tint; }
)";

// Streams the triangle's vertices and indices, binds them and draws it with the pipeline
// the processor has set up.
inline void DrawStreamedTriangle(PassProcessorGfx& processor, Triangle const& triangle) {
    TransientAllocator& allocator = processor.GetTransientAllocator();
    StreamedVertices vertices = allocator.AllocateVertexRegion(sizeof(triangle));
    StreamedIndices indices = allocator.AllocateIndexRegion(3 * sizeof(uint16_t));
    ASSERT_FALSE(vertices.IsEmpty());
    ASSERT_FALSE(indices.IsEmpty());
    std::memcpy(vertices.mappedData, triangle.data(), sizeof(triangle));
    uint16_t const order[3] = {0, 1, 2};
    std::memcpy(indices.mappedData, order, sizeof(order));
    ASSERT_TRUE(processor.BindVertexBuffer(vertices));
    ASSERT_TRUE(processor.BindIndexBuffer(indices, vk::IndexType::eUint16));
    processor.DrawIndexed(3, 0, 0, 1, 0);
}

}  // namespace kesh::test
