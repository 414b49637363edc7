// Images and their views on lavapipe; driver failures come from replacing single entries of
// the instance's dispatcher.
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestCommands.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestReadback.h"
#include "kesh-gfx/kesh-vkll/Images/VkImageFactory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kesh {
namespace {

using test::ScopedDispatchEntry;
using ImageTest = test::VulkanDeviceTest;

// The clear writes the image as a transfer destination, and reading it back needs it as a transfer
// source.
constexpr vk::ImageUsageFlags kTransfers = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst;

// Four bytes a texel in a colour format, which keeps expected sizes easy to work out: 64x64 is
// 16384 bytes.
ImageFormat Rgba(ImageDimension dimension, uint32_t width, uint32_t height, uint64_t layers, bool mips) {
    return {dimension, width, height, 0, vk::Format::eR8G8B8A8Unorm, layers, mips};
}

// Covers level 0 and layer 0 of the colour aspect, which is the whole of a single-level,
// single-layer image. An image with more would have the rest left in its old layout.
vk::ImageMemoryBarrier Transition(vk::Image image, vk::ImageLayout from, vk::ImageLayout to, vk::AccessFlags before,
                                  vk::AccessFlags after) {
    return vk::ImageMemoryBarrier(before, after, from, to, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image,
                                  {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
}

// Clears an image on the device and compares every byte read back, which can succeed only if
// image, memory and usage fit together.
TEST_F(ImageTest, ClearedImageReadsBackItsColour) {
    VulkanImage image(*logicalDevice, Rgba(ImageDimension::Image2D, 64, 64, 0, false), vk::SampleCountFlagBits::e1);
    ASSERT_TRUE(image.CreateImageAndBindNewMemory(kTransfers | vk::ImageUsageFlagBits::eSampled));
    ASSERT_TRUE(image.CreateImageViews());
    // An image without mips still has its one mip view beside the whole view.
    EXPECT_TRUE(image.GetView());
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_EQ(image.GetMipViews().size(), 1u);
    EXPECT_TRUE(image.GetMipViews().front());
    EXPECT_NE(image.GetMipViews().front(), image.GetView());
    // At least the 16384 bytes of the texels. A driver may ask for more to meet its alignment, so
    // equality would be too strict.
    EXPECT_GE(image.GetMemory().size, 64u * 64u * 4u);

    vk::DispatchLoaderDynamic const& d = logicalDevice->GetDispatcher();
    test::VulkanTestCommands commands(*logicalDevice);
    vk::CommandBuffer const cmd = commands.Get();
    // Coming from the undefined layout lets the driver drop the old contents, which is fine since
    // the clear overwrites them all. The clear needs the transfer destination layout, and the
    // access before is empty as nothing was written yet.
    vk::ImageMemoryBarrier const toClear = Transition(image.GetImage(), vk::ImageLayout::eUndefined,
                                                      vk::ImageLayout::eTransferDstOptimal, {},
                                                      vk::AccessFlagBits::eTransferWrite);
    // Top of pipe as the source waits for no earlier work.
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, toClear, d);
    // 0.2 is chosen well for an 8-bit channel: 0.2 * 255 is 51, so the expected byte does not hang
    // on how the driver rounds.
    vk::ClearColorValue const colour(std::array<float, 4>{1.0f, 0.0f, 0.2f, 1.0f});
    vk::ImageSubresourceRange const range(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1);
    cmd.clearColorImage(image.GetImage(), vk::ImageLayout::eTransferDstOptimal, colour, range, d);
    commands.Submit();

    std::vector<uint8_t> expected;
    // 4096 texels of four bytes, in the order red, green, blue, alpha of the format.
    for (int texel = 0; texel < 64 * 64; ++texel)
        expected.insert(expected.end(), {255, 0, 51, 255});
    // The layout passed is the one the clear left the image in.
    EXPECT_EQ(test::ReadImage(*logicalDevice, image, vk::ImageLayout::eTransferDstOptimal), expected);
}

// Runs the creation path for several shapes and checks the view type and the number of mip views.
// A full chain halves the larger side down to 1, so 16 gives 5 levels, 32 gives 6 and 4096 gives
// 13, while 1x1 has 1 even with mips asked for.
TEST_F(ImageTest, ViewsFollowTheDimensionLayersAndMipChain) {
    struct Case {
        char const* name;
        ImageFormat format;
        vk::ImageViewType viewType;
        size_t mipViews;
    };
    Case const cases[] = {
        {"2D array of 0 layers", Rgba(ImageDimension::Image2DArray, 16, 16, 0, false), vk::ImageViewType::e2DArray, 1},
        {"2D array of 1 layer", Rgba(ImageDimension::Image2DArray, 16, 16, 1, false), vk::ImageViewType::e2DArray, 1},
        {"cube map", Rgba(ImageDimension::Cubemap, 16, 16, 6, true), vk::ImageViewType::eCube, 5},
        {"1D with mips", Rgba(ImageDimension::Image1D, 32, 0, 0, true), vk::ImageViewType::e1D, 6},
        {"4096 square with mips", Rgba(ImageDimension::Image2D, 4096, 4096, 0, true), vk::ImageViewType::e2D, 13},
        {"1x1 with mips", Rgba(ImageDimension::Image2D, 1, 1, 0, true), vk::ImageViewType::e2D, 1},
    };
    // One capture around all cases, so the check after the loop shows that none of them logged
    // anything.
    test::LogCapture log;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VulkanImage::GetViewType(c.format.dimension), c.viewType);
        // Lives for one pass of the loop, so each image has been destroyed when the allocations
        // are counted at the end.
        VulkanImage image(*logicalDevice, c.format, vk::SampleCountFlagBits::e1);
        ASSERT_TRUE(image.CreateImageAndBindNewMemory(vk::ImageUsageFlagBits::eSampled));
        ASSERT_TRUE(image.CreateImageViews());
        EXPECT_TRUE(image.AreViewsCreated());
        EXPECT_EQ(image.GetMipViews().size(), c.mipViews);
    }
    EXPECT_TRUE(log.texts.empty());
    // The device's allocator is left with nothing but its spare block.
    EXPECT_EQ(logicalDevice->allocator->CalculateStatistics().total.allocationCount, 0u);
}

// Each case breaks one limit and must be refused with a single error and no image. The width is
// one texel over the 16384 named in the expected text.
TEST_F(ImageTest, FormatsBeyondTheDeviceLimitsAreRefused) {
    struct Case {
        char const* name;
        ImageFormat format;
        vk::SampleCountFlagBits samples;
        vk::ImageUsageFlags usage;
        std::string error;
    };
    // Read from the device because it differs between drivers. The last case stays within the
    // width limit but needs 16384 * 16384 texels * 4 bytes * 4 layers, which is 4294967296 bytes.
    uint64_t const maximum = device->maintenance3Properties.maxMemoryAllocationSize;
    Case const cases[] = {
        {"too wide", Rgba(ImageDimension::Image2D, 16385, 1, 0, false), vk::SampleCountFlagBits::e1,
         vk::ImageUsageFlagBits::eSampled,
         "Image with format '2D:16385x1x0 [ 0 ] @ R8G8B8A8Unorm' is supported, but not at this width. Maximum width: 16384"},
        {"too many samples", Rgba(ImageDimension::Image2D, 8, 8, 0, false), vk::SampleCountFlagBits::e64,
         vk::ImageUsageFlagBits::eColorAttachment,
         "Image with format '2D:8x8x0 [ 0 ] @ R8G8B8A8Unorm' is supported, but not with this amount of samples. "
         "Supported sample counts: "},
        {"too large", Rgba(ImageDimension::Image2DArray, 16384, 16384, 4, false), vk::SampleCountFlagBits::e1,
         vk::ImageUsageFlagBits::eSampled,
         "Cannot create images with memory footprint of " + std::to_string(16384ull * 16384 * 4 * 4) +
             ". Maximum supported size is " + std::to_string(maximum) + "."},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        VulkanImage image(*logicalDevice, c.format, c.samples);
        // The image is then destroyed without ever having existed on the device, so the
        // destructor's checks for empty handles are exercised too.
        EXPECT_FALSE(image.CreateImageAndBindNewMemory(c.usage));
        EXPECT_FALSE(image.GetImage());
        // Fatal, because the next check reads the first text.
        ASSERT_EQ(log.texts.size(), 1u);
        // The sample counts are the driver's; the rest of the text is fixed.
        EXPECT_EQ(log.texts.front().substr(0, c.error.size()), c.error);
    }
}

// Fails every allocation and leaves the output handle unwritten, as a driver out of memory may.
VKAPI_ATTR VkResult VKAPI_CALL FailAllocateMemory(VkDevice, VkMemoryAllocateInfo const*, VkAllocationCallbacks const*,
                                                  VkDeviceMemory*) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
}

// The replaced functions must have the plain Vulkan signature and can carry no state, so the real
// entries and the counters are globals. Each test sets the ones it uses before the first call.
PFN_vkCreateImageView realCreateImageView = nullptr;
// How many views may still be made before CreateImageViewThenFail starts to fail.
int viewsUntilFailure = 0;
int destroyedViews = 0;
PFN_vkDestroyImageView realDestroyImageView = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL CreateImageViewThenFail(VkDevice device, VkImageViewCreateInfo const* info,
                                                       VkAllocationCallbacks const* allocator, VkImageView* view) {
    // The counter is compared before it drops, so 3 lets three calls through and fails the fourth.
    // It goes on below zero, so later calls fail as well until it is set again.
    if (viewsUntilFailure-- <= 0)
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    return realCreateImageView(device, info, allocator, view);
}

VKAPI_ATTR void VKAPI_CALL CountDestroyImageView(VkDevice device, VkImageView view, VkAllocationCallbacks const* allocator) {
    // Counts and then passes the call on, so the view is really destroyed and does not outlive its
    // image.
    ++destroyedViews;
    realDestroyImageView(device, view, allocator);
}

// Fails the creation at three points, the memory, a mip view and the whole view, and checks each
// time what is logged and that the destructor clears up what had been made.
TEST_F(ImageTest, FailedStepsLeaveNothingBehind) {
    test::LogCapture log;
    {
        // Out of device memory: the image made before the allocation is destroyed again.
        ScopedDispatchEntry allocate(instance->dispatcher.vkAllocateMemory, &FailAllocateMemory);
        VulkanImage image(*logicalDevice, Rgba(ImageDimension::Image2D, 8, 8, 0, false), vk::SampleCountFlagBits::e1);
        EXPECT_FALSE(image.CreateImageAndBindNewMemory(vk::ImageUsageFlagBits::eSampled));
        EXPECT_FALSE(image.GetImage());
    }
    // Compares the whole log, so the failed allocation must have produced exactly this one line.
    ASSERT_EQ(log.texts, std::vector<std::string>{"Failed creating new vulkan image, error: ErrorOutOfDeviceMemory"});

    // The third mip view fails: the whole view and the two mip views made before it are
    // destroyed with the object, though the views were never complete.
    ScopedDispatchEntry create(instance->dispatcher.vkCreateImageView, &CreateImageViewThenFail);
    ScopedDispatchEntry destroy(instance->dispatcher.vkDestroyImageView, &CountDestroyImageView);
    // The originals have to be in place before any view is made or destroyed, or the replacements
    // would call a null pointer.
    realCreateImageView = create.original;
    realDestroyImageView = destroy.original;
    // Room for the whole view and the views of levels 0 and 1. An 8x8 chain has four levels, so
    // the fourth call, for level 2, is the one that fails.
    viewsUntilFailure = 3;
    destroyedViews = 0;
    {
        VulkanImage image(*logicalDevice, Rgba(ImageDimension::Image2D, 8, 8, 0, true), vk::SampleCountFlagBits::e1);
        ASSERT_TRUE(image.CreateImageAndBindNewMemory(vk::ImageUsageFlagBits::eSampled));
        EXPECT_FALSE(image.CreateImageViews());
        EXPECT_FALSE(image.AreViewsCreated());
    }
    // Checked after the block, once the destructor has run: one whole view and two mip views.
    EXPECT_EQ(destroyedViews, 3);
    // The last entry, since the capture still holds the line from the failed allocation.
    EXPECT_EQ(log.texts.back(),
              "Failed creating new image with format '2D:8x8x0 [ 0 ] @ R8G8B8A8Unorm', mipview 2 creation failed: "
              "ErrorOutOfHostMemory");
    // The countdown stands at -1 after the failure. With 0 the very first view fails, which gives
    // the message that names no mip level.
    viewsUntilFailure = 0;
    {
        VulkanImage image(*logicalDevice, Rgba(ImageDimension::Image2D, 8, 8, 0, false), vk::SampleCountFlagBits::e1);
        ASSERT_TRUE(image.CreateImageAndBindNewMemory(vk::ImageUsageFlagBits::eSampled));
        EXPECT_FALSE(image.CreateImageViews());
    }
    EXPECT_EQ(log.texts.back(), "Failed creating new image with format '2D:8x8x0 [ 0 ] @ R8G8B8A8Unorm', view creation "
                                "failed: ErrorOutOfHostMemory");
    // Even with two of the images failing after their memory was bound, no allocation is left.
    EXPECT_EQ(logicalDevice->allocator->CalculateStatistics().total.allocationCount, 0u);
}

// The same counting as for views, used to show that a wrapped image is left alone.
int destroyedImages = 0;
PFN_vkDestroyImage realDestroyImage = nullptr;

VKAPI_ATTR void VKAPI_CALL CountDestroyImage(VkDevice device, VkImage image, VkAllocationCallbacks const* allocator) {
    ++destroyedImages;
    realDestroyImage(device, image, allocator);
}

// Wraps the handle of another VulkanImage and checks, through the replaced destroy entries, that
// the wrapper gives back its views and not the image.
TEST_F(ImageTest, WrappedImageDestroysOnlyItsViews) {
    // Someone else's image, as a swapchain's would be.
    VulkanImage owner(*logicalDevice, Rgba(ImageDimension::Image2D, 32, 16, 0, false), vk::SampleCountFlagBits::e1);
    // No views are made for the owner, so every view destroyed in this test is the wrapper's.
    ASSERT_TRUE(owner.CreateImageAndBindNewMemory(vk::ImageUsageFlagBits::eColorAttachment));

    // Declared after the owner, so these are destroyed before it and the owner's own cleanup comes
    // last, after the counts were checked.
    ScopedDispatchEntry destroyImage(instance->dispatcher.vkDestroyImage, &CountDestroyImage);
    ScopedDispatchEntry destroyView(instance->dispatcher.vkDestroyImageView, &CountDestroyImageView);
    realDestroyImage = destroyImage.original;
    realDestroyImageView = destroyView.original;
    destroyedImages = 0;
    destroyedViews = 0;
    {
        // The inner block ends the wrapper's life before the counts are read, while the owner
        // still holds the image.
        VulkanImage wrapped(*logicalDevice, Rgba(ImageDimension::Image2D, 32, 16, 0, false), owner.GetImage(),
                            owner.GetUsage());
        EXPECT_EQ(wrapped.GetImage(), owner.GetImage());
        EXPECT_EQ(wrapped.GetSamples(), vk::SampleCountFlagBits::e1);
        // The wrapper can't find out how the image was made, so it reports what it was told.
        EXPECT_EQ(wrapped.GetUsage(), vk::ImageUsageFlags(vk::ImageUsageFlagBits::eColorAttachment));
        ASSERT_TRUE(wrapped.CreateImageViews());
        EXPECT_EQ(wrapped.GetMipViews().size(), 1u);
    }
    // The whole view and the single mip view.
    EXPECT_EQ(destroyedViews, 2);
    EXPECT_EQ(destroyedImages, 0);
}

// Needs no device, as the answer depends on the format alone, so it runs without the fixture.
TEST(ImageFactoryTest, OnlySingleLevelSingleLayer2DColourImagesExportAMetalTexture) {
    struct Case {
        char const* name;
        ImageFormat format;
        bool expected;
    };
    // The yes cases vary one property at a time and the no cases each break one condition. What
    // counts is the number of levels and not the mip flag, so 1x1 with mips is accepted, while a
    // 2D array of one layer is refused for its dimension.
    Case const cases[] = {
        {"plain 2D", Rgba(ImageDimension::Image2D, 64, 64, 0, false), true},
        {"one layer", Rgba(ImageDimension::Image2D, 64, 64, 1, false), true},
        {"1x1 with mips is one level", Rgba(ImageDimension::Image2D, 1, 1, 0, true), true},
        {"mip chain", Rgba(ImageDimension::Image2D, 64, 64, 0, true), false},
        {"two layers", Rgba(ImageDimension::Image2D, 64, 64, 2, false), false},
        {"cube map", Rgba(ImageDimension::Cubemap, 64, 64, 6, false), false},
        {"2D array", Rgba(ImageDimension::Image2DArray, 64, 64, 1, false), false},
        {"depth", {ImageDimension::Image2D, 64, 64, 0, vk::Format::eD32Sfloat, 0, false}, false},
        {"depth stencil", {ImageDimension::Image2D, 64, 64, 0, vk::Format::eD24UnormS8Uint, 0, false}, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VkImageFactory::ExportsMetalTexture(c.format), c.expected);
    }
}

// Reads the create-info itself, without making an image. Twelve layers are two cubes, and a side
// of 32 gives the six levels expected below.
TEST_F(ImageTest, CreateInfoDescribesTheImage) {
    std::optional<AnonymousStructureChain<vk::ImageCreateInfo>> chain = VkImageFactory::BuildImageCreateInfo(
        *logicalDevice, Rgba(ImageDimension::Cubemap, 32, 32, 12, true), vk::SampleCountFlagBits::e1,
        vk::ImageUsageFlagBits::eSampled);
    // Fatal, because the lines below reach into the optional.
    ASSERT_TRUE(chain);
    // A reference into the chain, valid as long as chain lives.
    vk::ImageCreateInfo const& info = *chain->GetStruct<vk::ImageCreateInfo>();
    EXPECT_EQ(info.flags, vk::ImageCreateFlagBits::eCubeCompatible);
    EXPECT_EQ(info.imageType, vk::ImageType::e2D);
    EXPECT_EQ(info.extent, vk::Extent3D(32, 32, 1));
    EXPECT_EQ(info.mipLevels, 6u);
    EXPECT_EQ(info.arrayLayers, 12u);
    EXPECT_EQ(info.tiling, vk::ImageTiling::eOptimal);
    EXPECT_EQ(info.initialLayout, vk::ImageLayout::eUndefined);
    // No Metal export structure on this platform.
    EXPECT_EQ(info.pNext, nullptr);
    // Walks the chain as a second check beside pNext: the create-info must be its one structure.
    int structures = 0;
    chain->ForEach([&](vk::BaseInStructure const&) { ++structures; });
    EXPECT_EQ(structures, 1);
}

}  // namespace
}  // namespace kesh
