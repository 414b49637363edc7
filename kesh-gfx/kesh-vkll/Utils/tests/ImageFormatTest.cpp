/*
 * Pins how ImageFormat describes an image and derives values from it: its text, byte size, mip
 * level count, compression class, aspect flags and equality. Most tests build their inputs with
 * one short helper, put them in a local table next to hand-computed results, and loop over that
 * table with a trace naming the failing entry. The tests share no state, so they can run in any
 * order. The two that care about warnings each hold a log capture of their own while making the
 * calls.
 */
#include "kesh-gfx/kesh-vkll/Utils/ImageFormat.h"

#include "kesh-core/tests/LogCapture.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

using enum ImageDimension;

// Depth comes last here so that most cases can leave it out, although the struct holds it between
// height and format. A case that needs a depth must therefore spell out layers and mips first, as
// in the 17-deep image of the mip count test.
ImageFormat Image(ImageDimension dimension, uint32_t width, uint32_t height, vk::Format format, uint64_t layers = 0,
                  bool mips = false, uint32_t depth = 0) {
    return ImageFormat{dimension, width, height, depth, format, layers, mips};
}

// The text always carries the depth, so an image made without one prints x0. The largest 32-bit
// width and 64-bit layer count would show any narrowing or signed printing. The values 5 and 255
// are cast in to show that a dimension without a name prints as Unknown while the rest of the text
// stays intact.
TEST(ImageFormatTest, ToStringNamesDimensionSizeLayersAndFormat) {
    struct Case { ImageFormat image; char const* text; };
    Case const cases[] = {
        {Image(Image2D, 4, 4, vk::Format::eR8G8B8A8Unorm), "2D:4x4x0 [ 0 ] @ R8G8B8A8Unorm"},
        {Image(Cubemap, 512, 512, vk::Format::eBc7SrgbBlock, 6, true, 1), "Cubemap:512x512x1 [ 6 ] @ Bc7SrgbBlock"},
        {Image(Image1D, 4294967295u, 0, vk::Format::eD32SfloatS8Uint, 18446744073709551615ull),
         "1D:4294967295x0x0 [ 18446744073709551615 ] @ D32SfloatS8Uint"},
        {Image(static_cast<ImageDimension>(5), 1, 2, vk::Format::eUndefined, 3), "Unknown:1x2x0 [ 3 ] @ Undefined"},
        {Image(static_cast<ImageDimension>(255), 1, 1, vk::Format::eR8Unorm), "Unknown:1x1x0 [ 0 ] @ R8Unorm"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.image.ToString().GetStdString(), c.text);
    }
}

// Uncompressed sizes are width times height times pixel bytes, summed over the levels: RGBA8 4x4
// gives 64, and with its chain 64 + 16 + 4 = 84. Layers multiply the sum for cube maps and arrays,
// so three layers of 2x2 R8 give (4 + 1) * 3 = 15, and an array of 0 layers gives 0. The depth of
// a 2D image does not scale the bytes: the 4x4 case with depth 4 is 16 + 4 + 1 = 21.
TEST(ImageFormatTest, CalculateMemorySize) {
    // The chain counts only when both includeMips and the image's own mips flag are set; either
    // one alone gives the first level. The option wideHalfFloats doubles the 16-bit float formats,
    // so RGBA16F 2x2 goes from 32 to 64 bytes, while R16 unorm stays at 8.
    struct Case { char const* what; ImageFormat image; bool includeMips; bool wideHalfFloats; uint64_t bytes; };
    // Block formats follow other rules than plain ones. Extents round up to whole blocks, so BC1
    // 5x5 takes 2 * 2 blocks of 8 bytes = 32, and 0x0 still takes one block. Zero layers count as
    // one, and layers and height count even for 2D and 1D images. The 4:2:2 formats instead pair
    // pixels and drop an odd one: 3x1 is one pair of 4 bytes, 4x1 is two.
    Case const cases[] = {
        {"RGBA8 4x4", Image(Image2D, 4, 4, vk::Format::eR8G8B8A8Unorm), true, false, 64},
        {"RGBA8 4x4 with its mip chain", Image(Image2D, 4, 4, vk::Format::eR8G8B8A8Unorm, 0, true), true, false, 84},
        {"mip chain left out", Image(Image2D, 4, 4, vk::Format::eR8G8B8A8Unorm, 0, true), false, false, 64},
        {"no chain to include", Image(Image2D, 4, 4, vk::Format::eR8G8B8A8Unorm, 0, false), true, false, 64},
        // 4x1, 2x1, 1x1: a height of 1 stays 1 while the width halves.
        {"R8 4x1 with mips", Image(Image2D, 4, 1, vk::Format::eR8Unorm, 0, true), true, false, 7},
        // 1x4, 1x2, 1x1.
        {"R8 1x4 with mips", Image(Image2D, 1, 4, vk::Format::eR8Unorm, 0, true), true, false, 7},
        // A depth of 4 halves too: 4x4 (depth 4), 2x2 (2), 1x1 (1).
        {"R8 4x4 depth 4 with mips", Image(Image2D, 4, 4, vk::Format::eR8Unorm, 0, true, 4), true, false, 21},
        {"1D ignores its height", Image(Image1D, 8, 100, vk::Format::eR8Unorm), false, false, 8},
        {"2D ignores its layers", Image(Image2D, 2, 2, vk::Format::eR8Unorm, 6), false, false, 4},
        {"cube map counts its layers", Image(Cubemap, 2, 2, vk::Format::eR8Unorm, 6), false, false, 24},
        {"2DArray of 0 layers", Image(Image2DArray, 4, 4, vk::Format::eR8G8B8A8Unorm, 0), false, false, 0},
        {"2DArray of 3 layers with mips", Image(Image2DArray, 2, 2, vk::Format::eR8Unorm, 3, true), true, false, 15},
        {"D16S8 packs 3 bytes", Image(Image2D, 2, 2, vk::Format::eD16UnormS8Uint), false, false, 12},
        {"D32S8 packs 5 bytes", Image(Image2D, 2, 2, vk::Format::eD32SfloatS8Uint), false, false, 20},
        {"RGBA64F", Image(Image2D, 1, 1, vk::Format::eR64G64B64A64Sfloat), false, false, 32},
        {"RGBA16F", Image(Image2D, 2, 2, vk::Format::eR16G16B16A16Sfloat), false, false, 32},
        {"RGBA16F wide", Image(Image2D, 2, 2, vk::Format::eR16G16B16A16Sfloat), false, true, 64},
        {"R16F wide", Image(Image2D, 2, 2, vk::Format::eR16Sfloat), false, true, 16},
        {"RG16F wide", Image(Image2D, 2, 2, vk::Format::eR16G16Sfloat), false, true, 32},
        {"RGB16F wide", Image(Image2D, 2, 2, vk::Format::eR16G16B16Sfloat), false, true, 48},
        {"R16 unorm is never widened", Image(Image2D, 2, 2, vk::Format::eR16Unorm), false, true, 8},
        {"R10X6", Image(Image2D, 2, 2, vk::Format::eR10X6UnormPack16), false, false, 8},
        {"R12X4G12X4", Image(Image2D, 2, 2, vk::Format::eR12X4G12X4Unorm2Pack16), false, false, 16},
        {"R10X6x4", Image(Image2D, 2, 2, vk::Format::eR10X6G10X6B10X6A10X6Unorm4Pack16), false, false, 32},
        {"G8B8G8R8 4:2:2 3x1", Image(Image2D, 3, 1, vk::Format::eG8B8G8R8422Unorm), false, false, 4},
        {"B8G8R8G8 4:2:2 4x1", Image(Image2D, 4, 1, vk::Format::eB8G8R8G8422Unorm), false, false, 8},
        {"BC1 5x5", Image(Image2D, 5, 5, vk::Format::eBc1RgbUnormBlock), false, false, 32},
        {"BC1 1x1", Image(Image2D, 1, 1, vk::Format::eBc1RgbUnormBlock), false, false, 8},
        {"BC1 0x0", Image(Image2D, 0, 0, vk::Format::eBc1RgbUnormBlock), false, false, 8},
        {"BC7 2DArray of 0 layers", Image(Image2DArray, 4, 4, vk::Format::eBc7UnormBlock, 0), false, false, 16},
        {"BC7 2D counts its layers", Image(Image2D, 4, 4, vk::Format::eBc7UnormBlock, 2), false, false, 32},
        {"BC3 8x8 with mips", Image(Image2D, 8, 8, vk::Format::eBc3UnormBlock, 0, true), true, false, 4 * 16 + 16 + 16 + 16},
        {"BC4 1D counts its height", Image(Image1D, 8, 8, vk::Format::eBc4UnormBlock), false, false, 4 * 8},
        {"ASTC 10x5 of 20x20", Image(Image2D, 20, 20, vk::Format::eAstc10x5UnormBlock), false, false, 2 * 4 * 16},
        {"PVRTC 2bpp 8x4 blocks", Image(Image2D, 16, 4, vk::Format::ePvrtc12BppUnormBlockIMG), false, false, 2 * 8},
        {"PVRTC 4bpp 4x4 blocks", Image(Image2D, 16, 4, vk::Format::ePvrtc14BppSrgbBlockIMG), false, false, 4 * 8},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.image.CalculateMemorySize(c.includeMips, c.wideHalfFloats), c.bytes);
    }
}

// The count is the number of halvings that bring the largest of width, height and depth down to 1,
// plus one. For 5x300 the height decides: 256 is the largest power of two within 300, which gives
// 8 + 1 = 9. A depth of 17 outweighs a 1x1 face and gives 5. An image without mips, or with no
// extent at all, still has one level.
TEST(ImageFormatTest, MipLevelCountFollowsTheLargestExtent) {
    struct Case { ImageFormat image; uint32_t levels; };
    Case const cases[] = {
        {Image(Image2D, 4096, 4096, vk::Format::eR8G8B8A8Unorm, 0, true), 13},
        {Image(Image2D, 4096, 4096, vk::Format::eR8G8B8A8Unorm, 0, false), 1},
        {Image(Image2D, 5, 300, vk::Format::eR8Unorm, 0, true), 9},
        {Image(Image2D, 1, 1, vk::Format::eR8Unorm, 0, true, 17), 5},
        {Image(Image2D, 0, 0, vk::Format::eR8Unorm, 0, true), 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.image.ToString().GetStdString());
        EXPECT_EQ(c.image.GetMipLevelCount(), c.levels);
    }
}

// Both calls must return a usable answer and leave one warning each. Asking for the size must not
// go through UsesTextureCompression, since that would put the second warning into the log twice.
TEST(ImageFormatTest, UndefinedFormatHasNoSizeAndCountsAsUncompressed) {
    test::LogCapture log;
    EXPECT_EQ(Image(Image2D, 4, 4, vk::Format::eUndefined).CalculateMemorySize(true, false), 0u);
    EXPECT_FALSE(ImageFormat::UsesTextureCompression(vk::Format::eUndefined));
    // The texts are compared whole and in call order, including the file name and number inside
    // the second one, so a change to either wording has to be repeated here.
    EXPECT_EQ(log.texts, (std::vector<std::string>{
                             "Cannot calculate memory size for undefined image format",
                             "ImageFormat.cpp(Ln.181): Undefined image format used, returning asif uncompressed.",
                         }));
    // An assertion rather than an expectation, because the next two lines index the prefixes and
    // would read past the end if a warning were lacking.
    ASSERT_EQ(log.prefixes.size(), 2u);
    EXPECT_NE(log.prefixes[0].find("WARN: "), std::string::npos);
    EXPECT_NE(log.prefixes[1].find("WARN: "), std::string::npos);
}

// Raw numbers make it easy to place cases on both sides of each boundary: 130 and 131 straddle the
// start of a compressed range, 184 and 185 its end. The values from 1000156000 upwards switch back
// and forth, with 6 compressed, 7 and 9 not, and 10 compressed again, so one range check cannot
// cover them.
TEST(ImageFormatTest, UsesTextureCompression) {
    struct Case { uint32_t format; bool compressed; };
    Case const cases[] = {
        {1, false},           {130, false},         {131, true},          {184, true},          {185, false},
        {1000054000, true},   {1000054007, true},   {1000066000, true},   {1000066013, true},   {1000156000, true},
        {1000156006, true},   {1000156007, false},  {1000156009, false},  {1000156010, true},   {1000156016, true},
        {1000156017, false},  {1000156019, false},  {1000156020, true},   {1000156033, true},   {1000330000, true},
        {1000330003, true},   {1000340000, false},  {1000340001, false},  {1000470000, false},  {1000470001, false},
        {1000460000, false},  {1000464000, false},  {1000609000, false},  {1000609013, false},
    };
    // Lives across the whole loop, so a warning from any of these defined formats fails the test
    // at the end.
    test::LogCapture log;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(ImageFormat::UsesTextureCompression(static_cast<vk::Format>(c.format)), c.compressed);
    }
    EXPECT_TRUE(log.lines.empty());
}

TEST(ImageFormatTest, AspectOfDepthAndColourFormats) {
    struct Case { vk::Format format; vk::ImageAspectFlags aspect; };
    auto const depth = vk::ImageAspectFlagBits::eDepth;
    auto const depthStencil = vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
    Case const cases[] = {
        {vk::Format::eD16Unorm, depth},
        {vk::Format::eD32Sfloat, depth},
        {vk::Format::eD16UnormS8Uint, depthStencil},
        {vk::Format::eD24UnormS8Uint, depthStencil},
        {vk::Format::eD32SfloatS8Uint, depthStencil},
        {vk::Format::eX8D24UnormPack32, vk::ImageAspectFlagBits::eColor},
        {vk::Format::eS8Uint, vk::ImageAspectFlagBits::eColor},
        {vk::Format::eB8G8R8A8Srgb, vk::ImageAspectFlagBits::eColor},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(vk::to_string(c.format));
        // The flags are compared as a whole mask, so a combined format that lost its stencil bit
        // fails, and so does a pure depth format that gained one.
        EXPECT_EQ(ImageFormat::GetAspectFlags(c.format), c.aspect);
    }
}

TEST(ImageFormatTest, EqualOnlyWhenEveryFieldIs) {
    ImageFormat const base = Image(Image2DArray, 16, 8, vk::Format::eR8G8B8A8Unorm, 4, true, 1);
    // One copy per field, each changed in just that field, so a comparison that forgets a field
    // fails on exactly one entry. A new field in ImageFormat needs another entry here and a larger
    // array.
    ImageFormat changed[7] = {base, base, base, base, base, base, base};
    changed[0].dimension = Cubemap;
    changed[1].width = 17;
    changed[2].height = 9;
    changed[3].depth = 0;
    changed[4].format = vk::Format::eR8G8B8A8Srgb;
    changed[5].layers = 5;
    changed[6].mips = false;
    EXPECT_EQ(base, ImageFormat(base));
    for (ImageFormat const& other : changed)
        EXPECT_NE(base, other) << other.ToString();
}

}  // namespace
}  // namespace kesh
