#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"

#include "kesh-core/Logging/Logger.h"

#include <vulkan/vulkan_format_traits.hpp>

#include <algorithm>
#include <array>
#include <bit>

namespace kesh {

namespace {

// Log readers search for this location as it has always been written, wherever the
// check now stands.
constexpr LogFunctionID kUndefinedCompressionQueryLocation("kesh-gfx/kesh-vkll/Utils/ImageFormat.cpp", 181);

struct FormatRange {
    uint32_t first;
    uint32_t last;
};

// BC, ETC2, EAC, ASTC LDR; PVRTC; ASTC HDR; the 4:2:2 and multi-planar YCbCr formats (their
// single-plane 10- and 12-bit one- to four-component siblings excepted); the two-plane
// 4:4:4 formats.
constexpr std::array<FormatRange, 7> kCompressedOrSubsampled = {{
    {131, 184},
    {1000054000, 1000054007},
    {1000066000, 1000066013},
    {1000156000, 1000156006},
    {1000156010, 1000156016},
    {1000156020, 1000156033},
    {1000330000, 1000330003},
}};

bool IsIn(uint32_t value, FormatRange range) {
    return value >= range.first && value <= range.last;
}

bool IsBlockCompressed(vk::Format format) {
    auto const value = static_cast<uint32_t>(format);
    return IsIn(value, {131, 184}) || IsIn(value, {1000054000, 1000054007});
}

// Each level's width, height and depth: the first, then, with `withMips`, the halved ones
// (never below 1, but a height or depth of 0 stays 0) until all three are at most 1.
template <typename Visit>
void ForEachLevel(ImageFormat const& image, bool withMips, Visit const& visit) {
    uint64_t width = image.width;
    uint64_t height = image.height;
    uint64_t depth = image.depth;
    while (true) {
        visit(width, height, depth);
        if (!withMips || (width <= 1 && height <= 1 && depth <= 1))
            return;
        width = std::max<uint64_t>(1, width / 2);
        height = height == 0 ? 0 : std::max<uint64_t>(1, height / 2);
        depth = depth == 0 ? 0 : std::max<uint64_t>(1, depth / 2);
    }
}

uint64_t CountTexels(ImageFormat const& image, bool withMips) {
    bool const layered = image.dimension == ImageDimension::Image2DArray || image.dimension == ImageDimension::Cubemap ||
                         image.dimension == ImageDimension::CubemapArray;
    uint64_t const layerFactor = layered ? image.layers : 1;
    uint64_t texels = 0;
    ForEachLevel(image, withMips, [&](uint64_t width, uint64_t height, uint64_t) {
        texels += width * (image.dimension == ImageDimension::Image1D ? 1 : height) * layerFactor;
    });
    return texels;
}

// Every level and layer counts at least one block in each direction.
uint64_t CountBlocks(ImageFormat const& image, bool withMips, std::array<uint8_t, 3> blockExtent) {
    auto const blocksOf = [](uint64_t texels, uint64_t perBlock) {
        return std::max<uint64_t>(1, (texels + perBlock - 1) / perBlock);
    };
    uint64_t blocks = 0;
    ForEachLevel(image, withMips, [&](uint64_t width, uint64_t height, uint64_t) {
        blocks += std::max<uint64_t>(1, image.layers) * blocksOf(height, blockExtent[1]) * blocksOf(width, blockExtent[0]);
    });
    return blocks;
}

}  // namespace

char const* GetImageDimensionName(ImageDimension dimension) {
    switch (dimension) {
        case ImageDimension::Image1D: return "1D";
        case ImageDimension::Image2D: return "2D";
        case ImageDimension::Image2DArray: return "2DArray";
        case ImageDimension::Cubemap: return "Cubemap";
        case ImageDimension::CubemapArray: return "CubemapArray";
    }
    return "Unknown";
}

String ImageFormat::ToString() const {
    return String(GetImageDimensionName(dimension)) + ":" + String(width) + "x" + String(height) + "x" +
           String(depth) + " [ " + String(layers) + " ]" + " @ " + vk::to_string(format);
}

uint64_t ImageFormat::CalculateMemorySize(bool includeMips, bool wideHalfFloats) const {
    bool const withMips = includeMips && mips;
    switch (format) {
        case vk::Format::eUndefined:
            Logger::Instance().Print(LogLevel::Warning, "Cannot calculate memory size for undefined image format");
            return 0;
        case vk::Format::eR16Sfloat:
        case vk::Format::eR16G16Sfloat:
        case vk::Format::eR16G16B16Sfloat:
        case vk::Format::eR16G16B16A16Sfloat:
            // Widened, each 16-bit component counts as 32 bits.
            return CountTexels(*this, withMips) * vk::blockSize(format) * (wideHalfFloats ? 2 : 1);
        case vk::Format::eG8B8G8R8422Unorm:
        case vk::Format::eB8G8R8G8422Unorm:
            // Two bytes a texel, counted in whole 4-byte pairs of texels, rounding down.
            return CountTexels(*this, withMips) * 2 / 4 * 4;
        default:
            break;
    }
    if (IsBlockCompressed(format))
        return CountBlocks(*this, withMips, vk::blockExtent(format)) * vk::blockSize(format);

    // The core formats and the padded 10- and 12-bit ones have one texel per block. Formats
    // beyond the system's own, which it never sizes, get the same rules by their block
    // extent; multi-planar ones have no single block size and give 0.
    if (vk::planeCount(format) > 1)
        return 0;
    std::array<uint8_t, 3> const extent = vk::blockExtent(format);
    if (extent[0] > 1 || extent[1] > 1)
        return CountBlocks(*this, withMips, extent) * vk::blockSize(format);
    return CountTexels(*this, withMips) * vk::blockSize(format);
}

uint32_t ImageFormat::GetMipLevelCount() const {
    if (!mips)
        return 1;
    uint32_t const largest = std::max({width, height, depth, 1u});
    return static_cast<uint32_t>(std::bit_width(largest));
}

bool ImageFormat::UsesTextureCompression(vk::Format format) {
    if (format == vk::Format::eUndefined) {
        Logger::Instance().Print(LogLevel::Warning, kUndefinedCompressionQueryLocation,
                                 "Undefined image format used, returning asif uncompressed.");
        return false;
    }
    auto const value = static_cast<uint32_t>(format);
    return std::any_of(kCompressedOrSubsampled.begin(), kCompressedOrSubsampled.end(),
                       [&](FormatRange range) { return IsIn(value, range); });
}

bool ImageFormat::IsDepthFormat(vk::Format format) {
    return static_cast<bool>(GetAspectFlags(format) & vk::ImageAspectFlagBits::eDepth);
}

vk::ImageAspectFlags ImageFormat::GetAspectFlags(vk::Format format) {
    switch (format) {
        case vk::Format::eD16Unorm:
        case vk::Format::eD32Sfloat:
            return vk::ImageAspectFlagBits::eDepth;
        case vk::Format::eD16UnormS8Uint:
        case vk::Format::eD24UnormS8Uint:
        case vk::Format::eD32SfloatS8Uint:
            return vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
        default:
            return vk::ImageAspectFlagBits::eColor;
    }
}

}  // namespace kesh
