#pragma once

#include "kesh-core/String.h"

#include <vulkan/vulkan.hpp>

#include <cstdint>

namespace kesh {

enum class ImageDimension : uint8_t { Image1D = 0, Image2D = 1, Image2DArray = 2, Cubemap = 3, CubemapArray = 4 };

// "1D", "2D", "2DArray", "Cubemap", "CubemapArray", and "Unknown" for any other value.
char const* GetImageDimensionName(ImageDimension dimension);

// What an image is: its kind, size, layer count, format and whether it has a full mip
// chain. Image pools key on it, so two are equal only when every field is. Plain value.
struct ImageFormat {
    // "2D:4x4x0 [ 0 ] @ R8G8B8A8Unorm": dimension, width x height x depth, layers and the
    // format's name. The mips flag is not shown.
    String ToString() const;

    // The bytes of the image without any alignment: of the first level, or of the whole mip
    // chain with `includeMips` when the image has one. `wideHalfFloats` counts the four
    // 16-bit float formats at 32 bits per component. Uncompressed 2D arrays and cube maps
    // count their layers as they are (0 layers give 0 bytes); block-compressed formats
    // count at least one block per layer, row and column. 0, with a warning, for the
    // undefined format; 0 for multi-planar formats, which have no rule here.
    uint64_t CalculateMemorySize(bool includeMips, bool wideHalfFloats) const;

    // 1 without mips; otherwise floor(log2) of the largest of width, height and depth,
    // plus 1 (1 when all three are 0).
    uint32_t GetMipLevelCount() const;

    // Whether images of the format are block-compressed or chroma-subsampled. The
    // undefined format counts as uncompressed, with a warning.
    static bool UsesTextureCompression(vk::Format format);

    // Depth for the two depth-only formats, depth and stencil for the three combined ones,
    // colour for every other format.
    static vk::ImageAspectFlags GetAspectFlags(vk::Format format);
    // Whether the format holds depth (the depth-only and the combined formats).
    static bool IsDepthFormat(vk::Format format);

    bool operator==(ImageFormat const& other) const = default;

    ImageDimension dimension = ImageDimension::Image2D;
    uint32_t width = 0;
    uint32_t height = 0;
    // Images are created with a depth of 1 whatever this says; it counts only for the mip
    // chain and the text. 2D images are usually described with 0.
    uint32_t depth = 0;
    vk::Format format = vk::Format::eUndefined;
    // Array layers, six per cube already; 0 and 1 both make one layer.
    uint64_t layers = 0;
    bool mips = false;
};

}  // namespace kesh
