/*
 * Copies part of a buffer or image into host-visible memory and returns the bytes. ReadBuffer()
 * and ReadImage() each hand CopyBack() a lambda that records the barrier against earlier work and
 * the copy itself. CopyBack() owns the rest: the staging buffer, the command buffer, the barrier
 * towards the host, the submission and the final copy into a vector. The lambdas capture by
 * reference, which holds because CopyBack() runs them before it returns.
 */
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestReadback.h"

#include "kesh-gfx/kesh-vkll/Buffers/VulkanStagingBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestCommands.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace kesh::test {

namespace {

// Records the copy into a new read-back buffer of `size` bytes, submits it, waits and
// returns the bytes.
template <typename RecordCopy>
std::vector<uint8_t> CopyBack(VulkanLogicalDevice const& device, uint64_t size, RecordCopy const& recordCopy) {
    std::unique_ptr<VulkanStagingBuffer> const readback =
        VulkanStagingBuffer::Create(device, size, TransferDirection::Readback);
    EXPECT_NE(readback, nullptr) << "no read-back buffer of " << size << " bytes";
    // gtest's ASSERT macros need a function returning void, so the failure is recorded above and
    // the return written out here.
    if (readback == nullptr)
        return {};
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    VulkanTestCommands commands(device);
    vk::CommandBuffer const cmd = commands.Get();
    recordCopy(cmd, readback->GetBuffer());
    // Waiting for the submission isn't enough: the copy's writes must also be made available to
    // host reads.
    vk::BufferMemoryBarrier const toHost(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead,
                                         VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, readback->GetBuffer(), 0,
                                         VK_WHOLE_SIZE);
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {}, {}, toHost, {}, d);
    commands.Submit();

    // Memory that isn't host coherent may leave stale bytes in the CPU's caches, so they are
    // invalidated after the wait and before the first read.
    if (!readback->GetMemory().hostCoherent) {
        VulkanMemoryAllocation const& allocation = readback->GetAllocation();
        vk::MappedMemoryRange const range(allocation.memory, allocation.offset, allocation.size);
        EXPECT_EQ(device.device.invalidateMappedMemoryRanges(1, &range, d), vk::Result::eSuccess);
    }
    auto const* bytes = static_cast<uint8_t const*>(readback->GetMappedData());
    // Copied out because the staging buffer is released on return. Takes the `size` asked for, not
    // the allocation's size, which may differ.
    return std::vector<uint8_t>(bytes, bytes + size);
}

// The helper doesn't know who wrote last, so together with the all-commands stage this covers a
// write by any earlier command.
constexpr vk::MemoryBarrier kEarlierWrites(vk::AccessFlagBits::eMemoryWrite, vk::AccessFlagBits::eTransferRead);

}  // namespace

std::vector<uint8_t> ReadBuffer(VulkanLogicalDevice const& device, vk::Buffer buffer, uint64_t offset, uint64_t size) {
    return CopyBack(device, size, [&](vk::CommandBuffer cmd, vk::Buffer readback) {
        vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eTransfer, {},
                            kEarlierWrites, {}, {}, d);
        // Source offset first, then destination: byte 508 of the source lands at byte 0 of the
        // result.
        vk::BufferCopy const region(offset, 0, size);
        cmd.copyBuffer(buffer, readback, region, d);
    });
}

std::vector<uint8_t> ReadImage(VulkanLogicalDevice const& device, VulkanImage const& image, vk::ImageLayout layout,
                               uint32_t mipLevel, uint32_t layer) {
    ImageFormat const& format = image.GetFormat();
    // A 1x1 image of the same format, whose memory size is the size of one texel, for example 4
    // bytes for R8G8B8A8.
    ImageFormat const oneTexel{ImageDimension::Image2D, 1, 1, 0, format.format, 0, false};
    uint64_t const texelBytes = oneTexel.CalculateMemorySize(false, false);
    // Each level halves the one before, rounded down but at least 1: a 6x4 image is 3x2 at level 1
    // and 1x1 from level 2 on.
    uint32_t const width = std::max(format.width >> mipLevel, 1u);
    uint32_t const height = std::max(format.height >> mipLevel, 1u);
    uint64_t const size = uint64_t{width} * height * texelBytes;

    return CopyBack(device, size, [&](vk::CommandBuffer cmd, vk::Buffer readback) {
        vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
        // Only the level and layer read are moved; the others keep their layout.
        vk::ImageSubresourceRange const range(vk::ImageAspectFlagBits::eColor, mipLevel, 1, layer, 1);
        vk::ImageMemoryBarrier const toCopy(vk::AccessFlagBits::eMemoryWrite, vk::AccessFlagBits::eTransferRead, layout,
                                            vk::ImageLayout::eTransferSrcOptimal, VK_QUEUE_FAMILY_IGNORED,
                                            VK_QUEUE_FAMILY_IGNORED, image.GetImage(), range);
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eTransfer, {}, {}, {},
                            toCopy, d);
        // Zero row length and image height mean tightly packed rows, which is what `size` counts
        // on.
        vk::BufferImageCopy const region(0, 0, 0, {vk::ImageAspectFlagBits::eColor, mipLevel, layer, 1}, {0, 0, 0},
                                         {width, height, 1});
        cmd.copyImageToBuffer(image.GetImage(), vk::ImageLayout::eTransferSrcOptimal, readback, region, d);
        // Undefined can't be the target of a transition, and an image that came in the transfer
        // source layout is already back in it.
        if (layout == vk::ImageLayout::eUndefined || layout == vk::ImageLayout::eTransferSrcOptimal)
            return;
        // Restores the layout for the same level and layer, so the caller can pass the same
        // `layout` to the next read.
        vk::ImageMemoryBarrier const back(vk::AccessFlagBits::eTransferRead, {}, vk::ImageLayout::eTransferSrcOptimal,
                                          layout, VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, image.GetImage(),
                                          range);
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eAllCommands, {}, {}, {},
                            back, d);
    });
}

}  // namespace kesh::test
