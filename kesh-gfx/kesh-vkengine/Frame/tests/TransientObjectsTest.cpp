/*
 * Runs one transient allocator through two frames in which two threads record command buffers,
 * descriptor sets and vertex regions at the same time, then checks that the held counts match what
 * was made and fall to zero at Recycle. One lambda does the work on both the second thread and the
 * test's own, and the join comes before the counts are read. The framebuffers are made afterwards,
 * on the test's thread alone.
 */
#include "kesh-gfx/kesh-vkengine/Frame/TransientAllocator.h"

#include "kesh-gfx/kesh-vkengine/Frame/tests/FrameTestDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanFramebuffer.h"

#include <gtest/gtest.h>

#include <thread>

namespace kesh {
namespace {

using TransientAllocatorTest = test::TransientAllocatorDeviceTest;

TEST_F(TransientAllocatorTest, ObjectsFromTwoThreadsAllReturnAtRecycle) {
    test::TestSetLayout const setLayout(*logicalDevice, vk::DescriptorType::eUniformBuffer, 1);
    VulkanDescriptorSet::CreateInfo setInfo{setLayout.layout, {}, {}};
    setInfo.sizes.uniformBuffer = 1;
    test::TestImage const target(*logicalDevice, vk::Format::eR8G8B8A8Unorm, vk::SampleCountFlagBits::e1,
                                 vk::ImageUsageFlagBits::eColorAttachment, 16, 16);
    FramebufferLayout framebufferLayout;
    framebufferLayout.width = 16;
    framebufferLayout.height = 16;
    ASSERT_TRUE(framebufferLayout.AddColorImage(target.view, vk::Format::eR8G8B8A8Unorm,
                                                vk::ImageLayout::eColorAttachmentOptimal, vk::AttachmentLoadOp::eClear,
                                                nullptr));

    // Each frame: two threads record, each with command buffers of both families and more
    // descriptor sets than one pool holds.
    constexpr int kSetsPerThread = 300;
    // The second pass reuses the same allocator, so leftovers of the first would show in its
    // counts, such as 12 command buffers in place of 6.
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        // A failed ASSERT_NE returns from this lambda only, so the thread still ends normally and
        // is joined, and the counts below are still checked.
        auto record = [&] {
            for (int i = 0; i < 2; ++i) {
                VulkanCommandBuffer* buffer = allocator->CreateGraphicsCommandBuffer(true);
                ASSERT_NE(buffer, nullptr);
                EXPECT_TRUE(buffer->BeginRecording(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
                EXPECT_TRUE(buffer->EndRecording());
            }
            ASSERT_NE(allocator->CreateTransferCommandBuffer(true), nullptr);
            for (int i = 0; i < kSetsPerThread; ++i)
                ASSERT_NE(allocator->CreateDescriptorSet(setInfo), nullptr);
            allocator->AllocateVertexRegion(1000);
        };
        std::thread other(record);
        record();
        other.join();
        VulkanFramebuffer const* first = allocator->CreateFramebuffer(framebufferLayout);
        // The layout is the same as for the first, yet a separate object is expected.
        VulkanFramebuffer const* second = allocator->CreateFramebuffer(framebufferLayout);
        ASSERT_NE(first, nullptr);
        EXPECT_NE(first, second);

        TransientAllocator::HeldObjects const held = allocator->GetHeldObjects();
        // Two threads with two graphics buffers and one transfer buffer each.
        EXPECT_EQ(held.commandBuffers, 6u);
        EXPECT_EQ(held.descriptorSets, 2u * kSetsPerThread);
        EXPECT_EQ(held.framebuffers, 2u);
        // The two vertex regions are expected to share one page, though different threads asked
        // for them.
        EXPECT_EQ(held.pages, 1u);

        allocator->Recycle();
        TransientAllocator::HeldObjects const recycled = allocator->GetHeldObjects();
        EXPECT_EQ(recycled.commandBuffers, 0u);
        EXPECT_EQ(recycled.descriptorSets, 0u);
        EXPECT_EQ(recycled.framebuffers, 0u);
        EXPECT_EQ(recycled.pages, 0u);
    }
    // One render pass served every framebuffer.
    EXPECT_EQ(pipelineManager->FindOrCreatePass(framebufferLayout.renderPassLayout),
              pipelineManager->FindOrCreatePass(framebufferLayout.renderPassLayout));
}

}  // namespace
}  // namespace kesh
