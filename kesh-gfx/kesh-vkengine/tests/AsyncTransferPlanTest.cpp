// What a transfer command records where, as data: mip chains, copy extents and the barriers
// of one queue family and of two (which lavapipe, with its single family, can't run).
#include "kesh-gfx/kesh-vkengine/AsyncTransferCommand.h"

#include <gtest/gtest.h>

namespace kesh {
namespace {

using Side = AsyncTransferCommand::Side;
using Layout = vk::ImageLayout;

ImageFormat MippedFormat(uint32_t width, uint32_t height, bool mips = true) {
    ImageFormat format;
    format.width = width;
    format.height = height;
    format.format = vk::Format::eR8G8B8A8Unorm;
    format.mips = mips;
    return format;
}

// A full chain needs one blit per halving of the larger side: 256 takes 8 halvings to reach 1, and
// 100 takes 6 (50, 25, 12, 6, 3, 1). A 1x1 image, an empty one and a format without mips need
// none.
TEST(AsyncTransferPlanTest, MipChainsHalveEachSizeDownToOne) {
    struct Case {
        uint32_t width, height;
        bool mips;
        size_t blits;
    };
    Case const cases[] = {{1, 1, true, 0}, {256, 64, true, 8}, {100, 30, true, 6}, {0, 0, true, 0}, {256, 64, false, 0}};
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " mips " << c.mips);
        std::vector<AsyncTransferCommand::MipBlit> const blits = AsyncTransferCommand::PlanMipChain(MippedFormat(c.width, c.height, c.mips));
        // Has to stop the test on a mismatch, since fixed elements of the chain are read further
        // down.
        ASSERT_EQ(blits.size(), c.blits);
        for (size_t i = 0; i < blits.size(); ++i) {
            EXPECT_EQ(blits[i].sourceLevel, i);
            if (i > 0) {
                // Each blit reads the level that the one before it wrote, so the two extents have
                // to agree or part of the image would be lost or read out of bounds.
                EXPECT_EQ(blits[i].source, blits[i - 1].destination);
            }
        }
    }
    // 256x64: the height reaches 1 at level 6 and stays there; the last blit makes 1x1.
    std::vector<AsyncTransferCommand::MipBlit> const chain = AsyncTransferCommand::PlanMipChain(MippedFormat(256, 64));
    EXPECT_EQ(chain[0].source, vk::Extent3D(256, 64, 1));
    // Blit 5 writes level 6, where 256 >> 6 = 4 and 64 >> 6 = 1. From there on the height would
    // shift to 0 and is held at 1.
    EXPECT_EQ(chain[5].destination, vk::Extent3D(4, 1, 1));
    EXPECT_EQ(chain[7].source, vk::Extent3D(2, 1, 1));
    EXPECT_EQ(chain[7].destination, vk::Extent3D(1, 1, 1));
}

// Each side is shifted right by the level and held at 1 or more. At level 3, 100x30 gives 12x3; at
// level 5 it gives 3x1, because 30 >> 5 is 0. A level past the end of the chain and a 0x0 image
// both give 1x1, as Vulkan doesn't accept a zero copy extent.
TEST(AsyncTransferPlanTest, CopyExtentsOfMipLevels) {
    struct Case {
        uint32_t width, height, level;
        vk::Extent3D extent;
    };
    Case const cases[] = {{100, 30, 0, {100, 30, 1}}, {100, 30, 3, {12, 3, 1}}, {100, 30, 5, {3, 1, 1}},
                          {100, 30, 9, {1, 1, 1}},    {0, 0, 0, {1, 1, 1}},     {256, 64, 8, {1, 1, 1}}};
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " level " << c.level);
        EXPECT_EQ(AsyncTransferCommand::GetCopyExtent(MippedFormat(c.width, c.height), c.level), c.extent);
    }
}

// With equal family indices there is no ownership to hand over, so one barrier on the transfer
// side is enough and both its family fields are IGNORED. The index itself doesn't matter: the
// buffers use 0 and the images 2.
TEST(AsyncTransferPlanTest, OneFamilyRecordsEverythingInTheTransferCommandBuffer) {
    // A made-up handle that is only compared and never reaches Vulkan; planning needs no device.
    vk::Buffer const buffer(reinterpret_cast<VkBuffer>(uintptr_t{0x10}));
    auto const buffers = AsyncTransferCommand::PlanBufferBarriers(0, 0, buffer, 16, 1024);
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].side, Side::Transfer);
    vk::BufferMemoryBarrier2 const& barrier = buffers[0].barrier;
    EXPECT_EQ(barrier.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_EQ(barrier.dstQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    EXPECT_EQ(barrier.srcStageMask, vk::PipelineStageFlagBits2::eTransfer);
    EXPECT_EQ(barrier.srcAccessMask, vk::AccessFlagBits2::eMemoryWrite);
    EXPECT_EQ(barrier.dstStageMask, vk::PipelineStageFlagBits2::eAllCommands);
    EXPECT_EQ(barrier.dstAccessMask, vk::AccessFlagBits2::eMemoryRead);
    EXPECT_EQ(barrier.buffer, buffer);
    EXPECT_EQ(barrier.offset, 16u);
    EXPECT_EQ(barrier.size, 1024u);

    vk::ImageAspectFlags const colour = vk::ImageAspectFlagBits::eColor;
    // The mip chain makes every transition itself.
    EXPECT_TRUE(AsyncTransferCommand::PlanImageBarriers(2, 2, {}, colour, true, Layout::eShaderReadOnlyOptimal).empty());
    auto const images = AsyncTransferCommand::PlanImageBarriers(2, 2, {}, colour, false, Layout::eShaderReadOnlyOptimal);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].side, Side::Transfer);
    EXPECT_EQ(images[0].barrier.oldLayout, Layout::eTransferDstOptimal);
    EXPECT_EQ(images[0].barrier.newLayout, Layout::eShaderReadOnlyOptimal);
    EXPECT_EQ(images[0].barrier.srcQueueFamilyIndex, VK_QUEUE_FAMILY_IGNORED);
    // The barrier spans every mip level and layer, not just the ones that were copied.
    EXPECT_EQ(images[0].barrier.subresourceRange,
              vk::ImageSubresourceRange(colour, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS));
    EXPECT_EQ(AsyncTransferCommand::GetMipChainSide(2, 2), Side::Transfer);
}

// Moving a resource between families takes a release on the old queue and an acquire on the new
// one. Vulkan wants both to name the same families, range and layouts, so the two barriers are
// compared whole. Family 1 transfers here and family 0 receives.
TEST(AsyncTransferPlanTest, TwoFamiliesReleaseAndAcquireTheSameBarrier) {
    auto const buffers = AsyncTransferCommand::PlanBufferBarriers(1, 0, {}, 0, 64);
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_EQ(buffers[0].side, Side::Transfer);
    EXPECT_EQ(buffers[1].side, Side::Destination);
    EXPECT_EQ(buffers[0].barrier, buffers[1].barrier);
    EXPECT_EQ(buffers[0].barrier.srcQueueFamilyIndex, 1u);
    EXPECT_EQ(buffers[0].barrier.dstQueueFamilyIndex, 0u);

    struct Case {
        bool mipChainFollows;
        Layout newLayout;
    };
    // With a chain to come only ownership moves: the blits need TRANSFER_DST_OPTIMAL.
    Case const cases[] = {{false, Layout::eShaderReadOnlyOptimal}, {true, Layout::eTransferDstOptimal}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mipChainFollows);
        // Both cases ask for the shader-read layout as the final one. When a mip chain follows,
        // the planned barrier must put it off and keep the old layout on both sides.
        auto const images = AsyncTransferCommand::PlanImageBarriers(1, 0, {}, vk::ImageAspectFlagBits::eColor,
                                                                    c.mipChainFollows, Layout::eShaderReadOnlyOptimal);
        ASSERT_EQ(images.size(), 2u);
        EXPECT_EQ(images[0].side, Side::Transfer);
        EXPECT_EQ(images[1].side, Side::Destination);
        EXPECT_EQ(images[0].barrier, images[1].barrier);
        EXPECT_EQ(images[0].barrier.oldLayout, Layout::eTransferDstOptimal);
        EXPECT_EQ(images[0].barrier.newLayout, c.newLayout);
        EXPECT_EQ(images[0].barrier.srcQueueFamilyIndex, 1u);
        EXPECT_EQ(images[0].barrier.dstQueueFamilyIndex, 0u);
    }
    // Blits need the graphics family.
    EXPECT_EQ(AsyncTransferCommand::GetMipChainSide(1, 0), Side::Destination);
}

}  // namespace
}  // namespace kesh
