// The tests' read-back helper on lavapipe: what was written on the device comes back at the
// offsets, layers and rows it was written to.
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestReadback.h"

#include "kesh-gfx/kesh-vkll/Buffers/VulkanHardwareBuffer.h"
#include "kesh-gfx/kesh-vkll/Buffers/VulkanStagingBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestCommands.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace kesh {
namespace {

using ReadbackTest = test::VulkanDeviceTest;

// Bytes that differ from their neighbours, so a shifted or transposed copy shows.
std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
    std::vector<uint8_t> bytes(size);
    // Steps of 7 modulo 256: seed 3 gives 3, 10, 17 and so on, and wraps from 255 at index 36 to 6
    // at index 37. As 7 is odd, a value comes back only after 256 bytes.
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// Fills the whole buffer, overwrites a stretch in the middle, then reads that stretch alone and
// once more with a margin, so a wrong offset or length shows.
TEST_F(ReadbackTest, HardwareBufferReadsBackTheRangeAskedFor) {
    std::unique_ptr<VulkanHardwareBuffer> const buffer =
        VulkanHardwareBuffer::Create(*logicalDevice, vk::BufferUsageFlagBits::eVertexBuffer, 1024);
    ASSERT_NE(buffer, nullptr);
    std::vector<uint8_t> const written = Pattern(256, 3);
    {
        vk::DispatchLoaderDynamic const& d = logicalDevice->GetDispatcher();
        test::VulkanTestCommands commands(*logicalDevice);
        // Four equal bytes, so the expected 0xA5 doesn't depend on byte order.
        commands.Get().fillBuffer(buffer->GetBuffer(), 0, VK_WHOLE_SIZE, 0xA5A5A5A5u, d);
        // Both commands write bytes 512 to 767. Without this barrier their order isn't guaranteed
        // and the fill could win.
        vk::MemoryBarrier const fillThenUpdate(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eTransferWrite);
        commands.Get().pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eTransfer, {},
                                       fillThenUpdate, {}, {}, d);
        // vkCmdUpdateBuffer takes offsets and sizes in multiples of 4 and at most 65536 bytes; 512
        // and 256 fit.
        commands.Get().updateBuffer(buffer->GetBuffer(), 512, written.size(), written.data(), d);
        commands.Submit();
    }

    EXPECT_EQ(test::ReadBuffer(*logicalDevice, buffer->GetBuffer(), 512, 256), written);
    // The four bytes on either side of the update keep the fill.
    std::vector<uint8_t> expected(4, 0xA5);
    expected.insert(expected.end(), written.begin(), written.end());
    expected.insert(expected.end(), 4, 0xA5);
    // 508 is 512 - 4 and 264 is 4 + 256 + 4, so the range ends at 772, well inside the 1024 bytes.
    EXPECT_EQ(test::ReadBuffer(*logicalDevice, buffer->GetBuffer(), 508, 264), expected);
}

// Gives the two layers different contents, a pattern in layer 1 and a plain colour in layer 0, and
// reads each back from the shader layout.
TEST_F(ReadbackTest, ImageReadsBackOneLayerRowByRowAndKeepsItsLayout) {
    // Not square, so rows and columns swapped would show; two layers, so the layer asked
    // for is the one read.
    constexpr uint32_t kWidth = 6;
    constexpr uint32_t kHeight = 4;
    VulkanImage image(*logicalDevice, {ImageDimension::Image2DArray, kWidth, kHeight, 0, vk::Format::eR8G8B8A8Unorm, 2, false},
                      vk::SampleCountFlagBits::e1);
    // Transfer source is for the read-back, transfer destination for the clear and the upload, and
    // sampled for the shader read-only layout the image ends in.
    ASSERT_TRUE(image.CreateImageAndBindNewMemory(vk::ImageUsageFlagBits::eTransferSrc |
                                                  vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled));
    // 6 x 4 texels of 4 bytes are 96 bytes, so no value repeats within the layer.
    std::vector<uint8_t> const uploaded = Pattern(kWidth * kHeight * 4, 11);
    std::unique_ptr<VulkanStagingBuffer> const upload =
        VulkanStagingBuffer::Create(*logicalDevice, uploaded.size(), TransferDirection::Upload);
    ASSERT_NE(upload, nullptr);
    // Has to be in place before Submit(), as the device reads it during the copy.
    std::memcpy(upload->GetMappedData(), uploaded.data(), uploaded.size());
    {
        vk::DispatchLoaderDynamic const& d = logicalDevice->GetDispatcher();
        test::VulkanTestCommands commands(*logicalDevice);
        // Covers both layers, since each is written below and read later.
        vk::ImageSubresourceRange const layers(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 2);
        // The new image holds nothing worth keeping, so it starts from undefined with no access
        // and no stage to wait for.
        vk::ImageMemoryBarrier const toWrite({}, vk::AccessFlagBits::eTransferWrite, vk::ImageLayout::eUndefined,
                                             vk::ImageLayout::eTransferDstOptimal, VK_QUEUE_FAMILY_IGNORED,
                                             VK_QUEUE_FAMILY_IGNORED, image.GetImage(), layers);
        commands.Get().pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer, {},
                                       {}, {}, toWrite, d);
        // Stored as 8-bit values these are 0, 255, 0.2 x 255 = 51 and 255, the bytes expected
        // below.
        vk::ClearColorValue const colour(std::array<float, 4>{0.0f, 1.0f, 0.2f, 1.0f});
        // Clears layer 0 only. The upload goes to layer 1 only, so the two writes don't overlap
        // and need no barrier between them.
        commands.Get().clearColorImage(image.GetImage(), vk::ImageLayout::eTransferDstOptimal, colour,
                                       vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1), d);
        vk::BufferImageCopy const region(0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 1, 1}, {0, 0, 0},
                                         {kWidth, kHeight, 1});
        commands.Get().copyBufferToImage(upload->GetBuffer(), image.GetImage(), vk::ImageLayout::eTransferDstOptimal,
                                         region, d);
        // Leaves the image as a texture would be, in a layout the read-back has to leave and then
        // restore.
        vk::ImageMemoryBarrier const toSample(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eShaderRead,
                                              vk::ImageLayout::eTransferDstOptimal,
                                              vk::ImageLayout::eShaderReadOnlyOptimal, VK_QUEUE_FAMILY_IGNORED,
                                              VK_QUEUE_FAMILY_IGNORED, image.GetImage(), layers);
        commands.Get().pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eFragmentShader,
                                       {}, {}, {}, toSample, d);
        commands.Submit();
    }

    // Layer 1 holds the pattern: a read of layer 0 by mistake would return the clear colour, and
    // swapped rows and columns would reorder the bytes.
    EXPECT_EQ(test::ReadImage(*logicalDevice, image, vk::ImageLayout::eShaderReadOnlyOptimal, 0, 1), uploaded);
    std::vector<uint8_t> cleared;
    // 24 texels of 4 bytes, the same 96 bytes as the upload.
    for (uint32_t texel = 0; texel < kWidth * kHeight; ++texel)
        cleared.insert(cleared.end(), {0, 255, 51, 255});
    // Read from the layout the first read-back left it in.
    EXPECT_EQ(test::ReadImage(*logicalDevice, image, vk::ImageLayout::eShaderReadOnlyOptimal, 0, 0), cleared);
}

}  // namespace
}  // namespace kesh
