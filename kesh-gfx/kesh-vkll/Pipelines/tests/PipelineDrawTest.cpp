// A triangle drawn through a factory-made pipeline into 64x64 framebuffers of one and of four
// samples, read back from the single-sampled colour image, under the validation layer.
#include "kesh-gfx/kesh-vkll/Pipelines/PipelineFactory.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanFramebuffer.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipeline.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanShaderModule.h"

#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipelineCache.h"
#include "kesh-gfx/kesh-vkll/Pipelines/tests/ValidatedDeviceTest.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/SpecializationConstants.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include "triangle_frag.h"
#include "triangle_vert.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace kesh {
namespace {

using Samples = vk::SampleCountFlagBits;
using Pixel = std::array<uint8_t, 4>;

// Draws one triangle offscreen and checks single pixels of the result on the CPU. Draw builds the
// images, render pass, framebuffer and pipeline for one combination of sample count and depth,
// records the pass and a copy into the caller's buffer, then submits and waits. MakePipeline
// configures the factory to match the render pass. The test runs Draw for each combination and
// reads the mapped buffer through PixelAt, which is valid only after Draw has waited for the GPU.
constexpr uint32_t kSize = 64;
constexpr vk::Format kColorFormat = vk::Format::eR8G8B8A8Unorm;
// Has to agree with the clear colour in Draw: 0.0, 1.0, 0.0, 1.0 is stored as 0, 255, 0, 255 in an
// 8-bit normalized format.
constexpr Pixel kClearPixel{0, 255, 0, 255};
// Red from the constant {0, true}, blue from {3, 2.5}.
constexpr Pixel kTrianglePixel{255, 0, 255, 255};

class PipelineDrawTest : public test::ValidatedDeviceTest {
protected:
    // Draws the triangle and copies the single-sampled colour image into `readback`.
    void Draw(Samples samples, bool withDepth, test::TestBuffer& readback);

    // Expects tightly packed rows of 64 pixels with 4 bytes each, so pixel (32, 32) starts at byte
    // (32 * 64 + 32) * 4 = 8320. Both coordinates must be below kSize, as nothing here checks
    // them.
    static Pixel PixelAt(test::TestBuffer const& readback, uint32_t x, uint32_t y) {
        Pixel pixel;
        std::memcpy(pixel.data(), static_cast<uint8_t const*>(readback.mapped) + (y * kSize + x) * 4, 4);
        return pixel;
    }
};

// Returns a value, so it can use only EXPECT checks: the fatal ASSERT macros need a void function.
// A shader that could not be set is reported here, and the caller still has to test the result for
// null.
std::unique_ptr<VulkanPipeline> MakePipeline(VulkanLogicalDevice const& device, VulkanRenderPass const& pass,
                                             VulkanShaderModule const& vertex, VulkanShaderModule const& fragment,
                                             bool withDepth, VulkanPipelineCache* cache) {
    PipelineFactory factory(device);
    SpecializationConstants constants;
    // These two constants decide the triangle's red and blue, so the expected pixel also proves
    // that the values reached the shaders.
    constants.constants = {{0, true}, {3, 2.5f}};
    factory.SetSpecializationConstants(constants);
    EXPECT_TRUE(factory.SetShader(vk::ShaderStageFlagBits::eVertex, vertex.module));
    EXPECT_TRUE(factory.SetShader(vk::ShaderStageFlagBits::eFragment, fragment.module));
    VertexStreamFormat stream;
    // One attribute of two floats at location 0 fills the whole 8-byte stride, which matches the x
    // and y pairs that Draw puts into the vertex buffer.
    stream.vertexFormat.attributes = {{0, VertexAttributeType::FLOAT2, 8}};
    stream.vertexFormat.stride = 8;
    factory.AddVertexStream(stream);
    RenderState state;
    state.depthTestEnabled = withDepth;
    // The number of blend states has to equal the number of colour attachments in the pass, so it
    // is taken from the pass itself.
    factory.SetRenderState(state, pass.colorAttachments.size());
    // Vulkan requires the pipeline's sample count to match that of the subpass it draws in.
    // SetRenderState is not told the count, so it is set here.
    factory.multisampleState.rasterizationSamples = pass.numMultiSamples;
    return factory.CreateForGraphics(pass, cache);
}

// Returns void so that the ASSERT checks can leave it early. Such a failure ends only this
// function, not the test that called it, and leaves readback without the drawn image.
void PipelineDrawTest::Draw(Samples samples, bool withDepth, test::TestBuffer& readback) {
    VulkanLogicalDevice const& device = *logicalDevice;
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    bool const multisampled = samples != Samples::e1;
    vk::Format const depthFormat =
        device.physicalDevice->GetOptimalDepthStencilFormat({ImageDimension::Image2D, kSize, kSize, 0, kColorFormat, 1, false}, false)
            .format;

    using Usage = vk::ImageUsageFlagBits;
    // Single-sampled in every case, because this is the image that gets copied. With several
    // samples it is the resolve target instead of being drawn to directly.
    test::TestImage color(device, kColorFormat, Samples::e1, Usage::eColorAttachment | Usage::eTransferSrc);
    // Optional, because the sample count and depth decide which of them exist. They live in the
    // function's outer scope, so they outlast the submitted work.
    std::optional<test::TestImage> colorMS, depth, depthMS;
    // Transient, as its samples are needed only within the pass, until they are resolved into the
    // single-sampled image.
    if (multisampled)
        colorMS.emplace(device, kColorFormat, samples, Usage::eColorAttachment | Usage::eTransientAttachment);
    if (withDepth)
        depth.emplace(device, depthFormat, Samples::e1, Usage::eDepthStencilAttachment);
    if (withDepth && multisampled)
        depthMS.emplace(device, depthFormat, samples, Usage::eDepthStencilAttachment);

    FramebufferLayout layout;
    layout.width = kSize;
    layout.height = kSize;
    layout.samples = samples;
    layout.renderPassLayout.numMultiSamples = samples;
    // The pass ends with the image in the transfer source layout, so the copy can follow without
    // another layout change. The last argument is the multisampled view, or null when there is one
    // sample.
    ASSERT_TRUE(layout.AddColorImage(color.view, kColorFormat, vk::ImageLayout::eTransferSrcOptimal,
                                     vk::AttachmentLoadOp::eClear, colorMS ? colorMS->view : nullptr));
    if (withDepth) {
        layout.renderPassLayout.depthStencilAttachment = RenderPassLayout::Attachment{
            depthFormat, vk::ImageLayout::eDepthStencilAttachmentOptimal, vk::AttachmentLoadOp::eClear};
        layout.depthStencilView = depth->view;
        // Null with one sample, where the single-sampled depth view is the only depth attachment.
        layout.depthStencilMultisampleView = depthMS ? depthMS->view : nullptr;
    }
    std::unique_ptr<VulkanRenderPass> pass = VulkanRenderPass::Create(device, layout.renderPassLayout);
    ASSERT_NE(pass, nullptr);
    std::unique_ptr<VulkanFramebuffer> framebuffer = VulkanFramebuffer::Create(device, *pass, layout);
    ASSERT_NE(framebuffer, nullptr);

    std::unique_ptr<VulkanShaderModule> vertex =
        VulkanShaderModule::Create(device, vk::ShaderStageFlagBits::eVertex, {triangle_vert, std::size(triangle_vert)});
    std::unique_ptr<VulkanShaderModule> fragment =
        VulkanShaderModule::Create(device, vk::ShaderStageFlagBits::eFragment, {triangle_frag, std::size(triangle_frag)});
    ASSERT_NE(vertex, nullptr);
    ASSERT_NE(fragment, nullptr);
    test::TemporaryFolder folder;
    // The folder is new, so this cache starts without a file and no earlier run can influence the
    // pipeline.
    std::unique_ptr<VulkanPipelineCache> cache = VulkanPipelineCache::Create(device, folder.Child("PipelineCache.bin"));
    ASSERT_NE(cache, nullptr);
    std::unique_ptr<VulkanPipeline> pipeline = MakePipeline(device, *pass, *vertex, *fragment, withDepth, cache.get());
    ASSERT_NE(pipeline, nullptr);

    // Covers the centre, leaves the corners.
    float const positions[] = {-0.5f, -0.5f, 0.5f, -0.5f, 0.0f, 0.5f};
    test::TestBuffer vertices(device, sizeof(positions), vk::BufferUsageFlagBits::eVertexBuffer);
    std::memcpy(vertices.mapped, positions, sizeof(positions));

    // The command pool and the queue used for the submit must come from the same family, so both
    // are taken from this one.
    VulkanQueueFamily const& family = *device.queueFamilies[*device.physicalDevice->graphicsQueueFamily];
    std::unique_ptr<VulkanCommandPool> pool = VulkanCommandPool::CreateForQueueFamily(device, family, false);
    ASSERT_NE(pool, nullptr);
    vk::CommandBufferAllocateInfo const allocateInfo(pool->pool, vk::CommandBufferLevel::ePrimary, 1);
    vk::CommandBuffer commands;
    ASSERT_EQ(device.device.allocateCommandBuffers(&allocateInfo, &commands, d), vk::Result::eSuccess);
    vk::CommandBufferBeginInfo const begin(vk::CommandBufferUsageFlagBits::eOneTimeSubmit);
    ASSERT_EQ(commands.begin(&begin, d), vk::Result::eSuccess);

    // One clear value per attachment: colour, multisampled colour, depth, multisampled depth.
    vk::ClearValue const clearColor(vk::ClearColorValue(std::array<float, 4>{0.0f, 1.0f, 0.0f, 1.0f}));
    vk::ClearValue const clearDepth(vk::ClearDepthStencilValue(1.0f, 0));
    // Vulkan matches clear values to attachments by index, so the pushes below must keep the
    // framebuffer's attachment order. One sample without depth needs one value, and four samples
    // with depth need four.
    std::vector<vk::ClearValue> clears{clearColor};
    if (multisampled)
        clears.push_back(clearColor);
    if (withDepth)
        clears.push_back(clearDepth);
    if (withDepth && multisampled)
        clears.push_back(clearDepth);
    vk::Rect2D const area({0, 0}, {kSize, kSize});
    vk::RenderPassBeginInfo const passBegin(pass->renderPass, framebuffer->framebuffer, area, clears);
    commands.beginRenderPass(&passBegin, vk::SubpassContents::eInline, d);
    // Maps device coordinates from -1 to 1 onto 0 to 64, so -0.5 lands at 16, 0 at 32 and 0.5 at
    // 48.
    vk::Viewport const viewport(0.0f, 0.0f, float(kSize), float(kSize), 0.0f, 1.0f);
    commands.setViewport(0, 1, &viewport, d);
    commands.setScissor(0, 1, &area, d);
    commands.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline->pipeline, d);
    vk::DeviceSize const offset = 0;
    commands.bindVertexBuffers(0, 1, &vertices.buffer, &offset, d);
    // Three vertices, one instance: the buffer holds six floats, two for each vertex.
    commands.draw(3, 1, 0, 0, d);
    commands.endRenderPass(d);

    // The pass left the image in its post-pass layout. Without subpass dependencies the
    // pass's own final transition is ordered only before the bottom of the pipe, so the
    // barrier waits for all commands before it.
    vk::ImageMemoryBarrier const toCopy(
        vk::AccessFlagBits::eColorAttachmentWrite, vk::AccessFlagBits::eTransferRead,
        vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eTransferSrcOptimal, VK_QUEUE_FAMILY_IGNORED,
        VK_QUEUE_FAMILY_IGNORED, color.image, vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1));
    // Old and new layout are the same, so nothing is converted. The barrier makes the colour
    // writes visible to the transfer that reads them.
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eTransfer, {}, 0,
                             nullptr, 0, nullptr, 1, &toCopy, d);
    // A row length and image height of 0 mean tightly packed data, which is the layout PixelAt
    // computes with.
    vk::BufferImageCopy const copy(0, 0, 0, vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0, 1), {0, 0, 0},
                                   {kSize, kSize, 1});
    commands.copyImageToBuffer(color.image, vk::ImageLayout::eTransferSrcOptimal, readback.buffer, 1, &copy, d);
    vk::BufferMemoryBarrier const toHost(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead,
                                         VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, readback.buffer, 0, VK_WHOLE_SIZE);
    // Waiting for a fence does not by itself make the copied bytes visible to the CPU; this
    // barrier to the host stage does.
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {}, 0, nullptr, 1,
                             &toHost, 0, nullptr, d);
    ASSERT_EQ(static_cast<vk::Result>(d.vkEndCommandBuffer(commands)), vk::Result::eSuccess);

    std::unique_ptr<VulkanFence> fence = VulkanFence::Create(device, false);
    ASSERT_NE(fence, nullptr);
    vk::SubmitInfo submit;
    submit.setCommandBuffers(commands);
    ASSERT_EQ(family.queues.front()->queue.submit(1, &submit, fence->GetHandle(), d), vk::Result::eSuccess);
    // Must come before the function returns: the destructors of the images, the pipeline and the
    // command pool run then, and the GPU must be done with them. It also makes the buffer ready
    // for the caller to read.
    fence->WaitForTrigger();
}

// Covers drawing straight into the colour image, resolving four samples into it, and resolving
// with a depth attachment present. The expected pixels are the same in all cases.
TEST_F(PipelineDrawTest, TriangleCoversTheCentreAndLeavesTheCornersClear) {
    struct Case {
        char const* name;
        Samples samples;
        bool withDepth;
    };
    Case const cases[] = {{"one sample", Samples::e1, false}, {"four samples, resolved", Samples::e4, false},
                          {"four samples with depth", Samples::e4, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestBuffer readback(*logicalDevice, kSize * kSize * 4, vk::BufferUsageFlagBits::eTransferDst);
        // The filler 0x55 matches neither expected colour, so a draw or copy that never happened
        // cannot pass as a clear pixel.
        std::memset(readback.mapped, 0x55, kSize * kSize * 4);
        Draw(c.samples, c.withDepth, readback);
        // The centre is pixel (32, 32), well inside the triangle, so it has no partly covered
        // samples that would blend with the clear colour.
        EXPECT_EQ(PixelAt(readback, kSize / 2, kSize / 2), kTrianglePixel);
        EXPECT_EQ(PixelAt(readback, 0, 0), kClearPixel);
        // The corner opposite the first one, (63, 63), is also the last pixel of the buffer, so a
        // copy that stopped short would leave the filler here.
        EXPECT_EQ(PixelAt(readback, kSize - 1, kSize - 1), kClearPixel);
    }
}

}  // namespace
}  // namespace kesh
