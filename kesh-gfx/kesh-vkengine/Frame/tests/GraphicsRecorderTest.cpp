// The graphics recorder on lavapipe under the validation layer: what reaches the driver,
// recorded by replacing its entries in the dispatcher, and a cleared image read back.
#include "kesh-gfx/kesh-vkengine/Frame/GraphicsRecorder.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandBuffer.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestReadback.h"
#include "kesh-gfx/kesh-vkll/Images/VulkanImage.h"
#include "kesh-gfx/kesh-vkll/Pipelines/PipelineFactory.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanFramebuffer.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipeline.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanShaderModule.h"
#include "kesh-gfx/kesh-vkll/Pipelines/tests/ValidatedDeviceTest.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"
#include "kesh-gfx/kesh-vkll/Utils/VertexStreamFormat.h"

#include "triangle_frag.h"
#include "triangle_vert.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace kesh {
namespace {

using test::ScopedDispatchEntry;
using Samples = vk::SampleCountFlagBits;
using Usage = vk::ImageUsageFlagBits;

// Extent of a target unless a test passes its own size. The readback test derives its expected
// byte count and its sample positions from it.
constexpr uint32_t kSize = 64;
// Four 8-bit channels, so a texel takes four bytes and a clear value of 0.2 reads back as 0.2 *
// 255 = 51.
constexpr vk::Format kColorFormat = vk::Format::eR8G8B8A8Unorm;

// What the recorder handed to the driver, kept by the replaced dispatcher entries, which pass
// every call on.
struct Recorded {
    // Copies, because the arrays the driver is handed belong to the caller and need not outlive
    // the call. Each begin replaces the values of the one before, while `beginCalls` keeps adding
    // up.
    std::vector<VkClearValue> beginClears;
    VkRect2D beginArea{};
    int beginCalls = 0;
    // The attachments and rectangles of the latest clear only. `clearCalls` counts on until a test
    // sets it back to 0.
    std::vector<VkClearAttachment> clears;
    std::vector<VkClearRect> clearRects;
    int clearCalls = 0;
    VkViewport viewport{};
    VkRect2D scissor{};
};
// Global because the dispatcher holds plain function pointers, which carry no context to the
// replacements. It outlives each test, so SetUp empties it.
Recorded recorded;
// The driver entries the replacements pass their calls on to. They are null until SetUp fills
// them, so no command may be recorded through a replacement before that.
PFN_vkCmdBeginRenderPass2 realBeginRenderPass2 = nullptr;
PFN_vkCmdClearAttachments realClearAttachments = nullptr;
PFN_vkCmdSetViewport realSetViewport = nullptr;
PFN_vkCmdSetScissor realSetScissor = nullptr;

// The signature and the calling convention have to match the Vulkan entry exactly, since the
// recorder reaches this function through the same pointer type.
VKAPI_ATTR void VKAPI_CALL RecordBeginRenderPass2(VkCommandBuffer commands, VkRenderPassBeginInfo const* begin,
                                                  VkSubpassBeginInfo const* subpass) {
    recorded.beginCalls++;
    // With a count of zero the range is empty and the list ends up empty, so values of an earlier
    // pass never linger.
    recorded.beginClears.assign(begin->pClearValues, begin->pClearValues + begin->clearValueCount);
    recorded.beginArea = begin->renderArea;
    // Inline contents are what lets the tests record clears and binds straight into the primary
    // command buffer; Vulkan forbids that in a subpass declared for secondary command buffers.
    EXPECT_EQ(subpass->contents, VK_SUBPASS_CONTENTS_INLINE);
    realBeginRenderPass2(commands, begin, subpass);
}

VKAPI_ATTR void VKAPI_CALL RecordClearAttachments(VkCommandBuffer commands, uint32_t count,
                                                  VkClearAttachment const* attachments, uint32_t rectCount,
                                                  VkClearRect const* rects) {
    recorded.clearCalls++;
    // Both arrays are copied before the call is passed on, so a test can inspect them after the
    // recorder has returned and released its own.
    recorded.clears.assign(attachments, attachments + count);
    recorded.clearRects.assign(rects, rects + rectCount);
    realClearAttachments(commands, count, attachments, rectCount, rects);
}

VKAPI_ATTR void VKAPI_CALL RecordSetViewport(VkCommandBuffer commands, uint32_t first, uint32_t count,
                                             VkViewport const* viewports) {
    // Index 0 of the array is viewport 0 only when the update starts at 0, hence the check. The
    // last call wins, so a test that sets its own viewport first sees whether the recorder
    // replaced it.
    EXPECT_EQ(first, 0u);
    recorded.viewport = viewports[0];
    realSetViewport(commands, first, count, viewports);
}

VKAPI_ATTR void VKAPI_CALL RecordSetScissor(VkCommandBuffer commands, uint32_t first, uint32_t count,
                                            VkRect2D const* scissors) {
    EXPECT_EQ(first, 0u);
    recorded.scissor = scissors[0];
    realSetScissor(commands, first, count, scissors);
}

// Creates an image with its own memory and its views. It returns a value, so it can't use the
// ASSERT macros: a failed step marks the test as failed, but the image is still returned.
std::unique_ptr<VulkanImage> MakeImage(VulkanLogicalDevice const& device, vk::Format format, Samples samples,
                                       vk::ImageUsageFlags usage, uint32_t size) {
    auto image = std::make_unique<VulkanImage>(device, ImageFormat{ImageDimension::Image2D, size, size, 0, format, 1, false},
                                               samples);
    EXPECT_TRUE(image->CreateImageAndBindNewMemory(usage));
    EXPECT_TRUE(image->CreateImageViews());
    return image;
}

// A render pass and a framebuffer over images of their own: `colorCount` colour attachments
// and an optional depth-stencil attachment, multisampled above one sample.
struct Target {
    // Builds images, render pass and framebuffer in that order, since each step needs handles from
    // the one before. A constructor can't use ASSERT either, so failures are reported with EXPECT
    // and can leave null pointers behind.
    Target(VulkanLogicalDevice const& device, size_t colorCount, Samples samples,
           std::optional<vk::Format> depthFormat, uint32_t size = kSize) {
        bool const multisampled = samples != Samples::e1;
        FramebufferLayout layout;
        layout.width = size;
        layout.height = size;
        layout.samples = samples;
        layout.renderPassLayout.numMultiSamples = samples;
        for (size_t i = 0; i < colorCount; ++i) {
            // The single-sample image comes first for each colour attachment, which makes
            // `images.front()` the one to read back. Transfer source usage is what allows that
            // copy; the multisampled images are never copied and go without it.
            images.push_back(MakeImage(device, kColorFormat, Samples::e1, Usage::eColorAttachment | Usage::eTransferSrc, size));
            // Stays a null handle at one sample, which tells the layout that there is no
            // multisampled attachment.
            vk::ImageView multisampleView;
            if (multisampled) {
                images.push_back(MakeImage(device, kColorFormat, samples, Usage::eColorAttachment, size));
                multisampleView = images.back()->GetView();
            }
            // Picks the single-sample image whether or not a multisampled one was pushed after it.
            // For the second colour attachment at four samples, `images` holds 4 entries and 4 - 2
            // = 2 is its single-sample image; at one sample it holds 2 and 2 - 1 = 1 is.
            EXPECT_TRUE(layout.AddColorImage(images[images.size() - (multisampled ? 2 : 1)]->GetView(), kColorFormat,
                                             vk::ImageLayout::eTransferSrcOptimal, vk::AttachmentLoadOp::eClear,
                                             multisampleView));
        }
        // Without a format the layout keeps its default, and the render pass has no depth-stencil
        // attachment. With one, multisampling adds a second image here too, so 2 colours with
        // depth at four samples make 6 attachments.
        if (depthFormat) {
            layout.renderPassLayout.depthStencilAttachment = RenderPassLayout::Attachment{
                *depthFormat, vk::ImageLayout::eDepthStencilAttachmentOptimal, vk::AttachmentLoadOp::eClear};
            images.push_back(MakeImage(device, *depthFormat, Samples::e1, Usage::eDepthStencilAttachment, size));
            layout.depthStencilView = images.back()->GetView();
            if (multisampled) {
                images.push_back(MakeImage(device, *depthFormat, samples, Usage::eDepthStencilAttachment, size));
                layout.depthStencilMultisampleView = images.back()->GetView();
            }
        }
        renderPass = VulkanRenderPass::Create(device, layout.renderPassLayout);
        EXPECT_NE(renderPass, nullptr);
        // The framebuffer is created against the render pass, which must not be dereferenced when
        // its creation failed. The next check then fails as well.
        if (renderPass != nullptr)
            framebuffer = VulkanFramebuffer::Create(device, *renderPass, layout);
        EXPECT_NE(framebuffer, nullptr);
    }

    // Members are destroyed in reverse order: the framebuffer, then the render pass, then the
    // images whose views the framebuffer refers to. Reordering these fields would destroy the
    // views too early.
    std::vector<std::unique_ptr<VulkanImage>> images;
    std::unique_ptr<VulkanRenderPass> renderPass;
    std::unique_ptr<VulkanFramebuffer> framebuffer;
};

class GraphicsRecorderTest : public test::ValidatedDeviceTest {
protected:
    // Opens the device, then puts the recording functions into the dispatcher. A fatal failure in
    // the base class only returns from the base SetUp, so it has to be checked here before the
    // device is used.
    void SetUp() override {
        test::ValidatedDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        family = logicalDevice->queueFamilies[*logicalDevice->physicalDevice->graphicsQueueFamily].get();
        pool = VulkanCommandPool::CreateForQueueFamily(*logicalDevice, *family, false);
        ASSERT_NE(pool, nullptr);
        recorded = {};
        vk::DispatchLoaderDynamic& d = instance->dispatcher;
        // Each entry remembers the pointer it replaced in `original`. The pass-through pointers
        // are filled from those below, before a test body records anything.
        begin.emplace(d.vkCmdBeginRenderPass2, &RecordBeginRenderPass2);
        clear.emplace(d.vkCmdClearAttachments, &RecordClearAttachments);
        viewport.emplace(d.vkCmdSetViewport, &RecordSetViewport);
        scissor.emplace(d.vkCmdSetScissor, &RecordSetScissor);
        realBeginRenderPass2 = begin->original;
        realClearAttachments = clear->original;
        realSetViewport = viewport->original;
        realSetScissor = scissor->original;
    }
    void TearDown() override {
        // Emptied by hand because, as members, these would otherwise live on past the base class's
        // TearDown. Resetting one that SetUp never reached does nothing.
        begin.reset();
        clear.reset();
        viewport.reset();
        scissor.reset();
        // The device is null when opening it failed. Otherwise the queues must be idle before the
        // pool goes, since Vulkan forbids destroying a pool whose command buffers are still
        // executing.
        if (logicalDevice != nullptr)
            logicalDevice->WaitIdle();
        pool.reset();
        test::ValidatedDeviceTest::TearDown();
    }

    // A primary command buffer, recording.
    std::unique_ptr<VulkanCommandBuffer> StartCommands() {
        // May be null, with the failure already recorded. Callers stop on that with ASSERT, which
        // this function can't do because it returns a value.
        std::unique_ptr<VulkanCommandBuffer> commands = VulkanCommandBuffer::Create(*pool, true);
        EXPECT_NE(commands, nullptr);
        if (commands != nullptr) {
            EXPECT_TRUE(commands->BeginRecording(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        }
        return commands;
    }

    // Ends the pass with a direct Vulkan call, which the recorder doesn't see, and so clears the
    // recorder's active pass by hand. Without the second step the recorder would still accept a
    // clear after the pass had ended.
    void EndPass(GraphicsRecorder& recorder) {
        vk::SubpassEndInfo const end;
        recorder.GetCommandBuffer().GetHandle().endRenderPass2(&end, logicalDevice->GetDispatcher());
        recorder.ClearActiveRenderPass();
    }

    // Not owned: it points into the logical device's list and is valid only as long as the device.
    VulkanQueueFamily const* family = nullptr;
    std::unique_ptr<VulkanCommandPool> pool;
    // Optional because the entries can be replaced only once SetUp has an instance, which is later
    // than the construction of the fixture.
    std::optional<ScopedDispatchEntry<PFN_vkCmdBeginRenderPass2>> begin;
    std::optional<ScopedDispatchEntry<PFN_vkCmdClearAttachments>> clear;
    std::optional<ScopedDispatchEntry<PFN_vkCmdSetViewport>> viewport;
    std::optional<ScopedDispatchEntry<PFN_vkCmdSetScissor>> scissor;
};

vk::ClearValue Color(float r, float g, float b, float a) {
    return vk::ClearColorValue(std::array<float, 4>{r, g, b, a});
}

// Reads the float member of the clear value union, so it is meant for colour attachments. The
// comparison is exact because the values are passed on, not computed; as vectors, all four
// channels show up in a failure.
void ExpectColor(VkClearValue const& value, std::array<float, 4> const& expected) {
    EXPECT_EQ(std::vector<float>(value.color.float32, value.color.float32 + 4),
              std::vector<float>(expected.begin(), expected.end()));
}

// Reads the other member of the same union. Nothing in the value tells which one was set, so the
// caller has to know from its position in the list.
void ExpectDepthStencil(VkClearValue const& value, float depth, uint32_t stencil) {
    EXPECT_EQ(value.depthStencil.depth, depth);
    EXPECT_EQ(value.depthStencil.stencil, stencil);
}

TEST_F(GraphicsRecorderTest, BeginPassFillsTheClearListInAttachmentOrder) {
    // Two colour attachments, one colour value given, a depth-stencil attachment without a
    // value: the second colour clears to zero, depth-stencil to 1.0 and 0; multisampled, every
    // value once more for the multisampled attachments.
    std::array<float, 4> const given{0.25f, 0.5f, 0.75f, 1.0f};
    std::array<float, 4> const zero{};
    for (Samples samples : {Samples::e1, Samples::e4}) {
        SCOPED_TRACE(vk::to_string(samples));
        // Declared before the command buffer and therefore destroyed after it, so the recorded
        // commands don't outlive the objects they refer to.
        Target target(*logicalDevice, 2, samples, vk::Format::eD24UnormS8Uint);
        std::unique_ptr<VulkanCommandBuffer> commands = StartCommands();
        ASSERT_NE(commands, nullptr);
        GraphicsRecorder recorder(*commands);
        vk::ClearValue const colors[] = {Color(given[0], given[1], given[2], given[3])};
        ASSERT_TRUE(recorder.BeginPass(*target.renderPass, *target.framebuffer, colors, std::nullopt));
        EXPECT_EQ(recorder.GetActiveRenderPass(), target.renderPass.get());
        EndPass(recorder);

        std::vector<VkClearValue> const& clears = recorded.beginClears;
        // Two colours and one depth-stencil make 3 values; with a multisampled partner for each,
        // 6.
        ASSERT_EQ(clears.size(), samples == Samples::e1 ? 3u : 6u);
        size_t next = 0;
        // The multisampled colours follow the single-sample ones and come before any depth-stencil
        // value. At four samples the list reads given, zero, given, zero, then depth-stencil
        // twice.
        for (int copy = 0; copy < (samples == Samples::e1 ? 1 : 2); ++copy) {
            ExpectColor(clears[next++], given);
            ExpectColor(clears[next++], zero);
        }
        // Whatever follows the colours is depth-stencil: one value at one sample, two at four.
        while (next < clears.size())
            ExpectDepthStencil(clears[next++], 1.0f, 0);
        EXPECT_EQ(recorded.beginArea.extent.width, kSize);
        EXPECT_EQ(recorded.beginArea.extent.height, kSize);
    }

    // Surplus colour values are dropped; a given depth-stencil value is used.
    Target target(*logicalDevice, 1, Samples::e1, vk::Format::eD24UnormS8Uint);
    std::unique_ptr<VulkanCommandBuffer> commands = StartCommands();
    GraphicsRecorder recorder(*commands);
    vk::ClearValue const colors[] = {Color(1, 0, 0, 1), Color(0, 1, 0, 1), Color(0, 0, 1, 1)};
    ASSERT_TRUE(recorder.BeginPass(*target.renderPass, *target.framebuffer, colors,
                                   vk::ClearValue(vk::ClearDepthStencilValue(0.5f, 7))));
    EndPass(recorder);
    // One colour and one depth-stencil value: the second and third colours must not shift the
    // depth-stencil value out of its place.
    ASSERT_EQ(recorded.beginClears.size(), 2u);
    ExpectColor(recorded.beginClears[0], {1, 0, 0, 1});
    ExpectDepthStencil(recorded.beginClears[1], 0.5f, 7);
}

TEST_F(GraphicsRecorderTest, BeginPassRefusesMoreThanSixteenClearValues) {
    // Eight colour attachments and a depth-stencil one at four samples take 18 values.
    Target target(*logicalDevice, 8, Samples::e4, vk::Format::eD24UnormS8Uint, 4);
    std::unique_ptr<VulkanCommandBuffer> commands = StartCommands();
    ASSERT_NE(commands, nullptr);
    GraphicsRecorder recorder(*commands);
    test::LogCapture log;
    // The refusal comes before the driver call and leaves no pass active, so this test has no pass
    // to end. At one sample the same attachments would take 9 values and fit.
    EXPECT_FALSE(recorder.BeginPass(*target.renderPass, *target.framebuffer, {}, std::nullopt));
    EXPECT_EQ(log.texts, std::vector<std::string>{"Cannot begin RenderPass with 18 clear values, at most 16 are supported."});
    EXPECT_EQ(recorded.beginCalls, 0);
    EXPECT_EQ(recorder.GetActiveRenderPass(), nullptr);
}

TEST_F(GraphicsRecorderTest, ClearRefusalsRecordNothing) {
    Target colorOnly(*logicalDevice, 1, Samples::e1, std::nullopt);
    // This format has no stencil aspect, which the stencil refusals below depend on.
    Target depthOnly(*logicalDevice, 0, Samples::e1, vk::Format::eD32Sfloat);
    // Has colour, depth and stencil, so the case with nothing to clear can't be refused for a
    // missing attachment.
    Target depthStencil(*logicalDevice, 1, Samples::e1, vk::Format::eD24UnormS8Uint);
    Target colorAndDepth(*logicalDevice, 1, Samples::e1, vk::Format::eD32Sfloat);
    std::optional<Vector4f> const red = Vector4f{1, 0, 0, 1};
    struct Case {
        char const* name;
        Target const* target;  // null: outside a render pass
        std::optional<Vector4f> color;
        std::optional<float> depth;
        std::optional<uint32_t> stencil;
        char const* message;  // null: no message
    };
    // A refusal drops the whole call, not just the part that doesn't fit. Depth is valid in the
    // second case, and both colour and depth are in the fifth, yet neither may reach the driver.
    Case const cases[] = {
        {"outside a pass", nullptr, red, std::nullopt, std::nullopt,
         "Cannot clear attachments outside of an active RenderPass."},
        {"colour and depth without colour attachments", &depthOnly, red, 1.0f, std::nullopt,
         "Cannot clear color inside a RenderPass that doesn't output color."},
        {"depth without a depth-stencil attachment", &colorOnly, std::nullopt, 1.0f, std::nullopt,
         "Cannot clear depth/stencil inside a RenderPass that doesn't use a depthstencil buffer."},
        {"stencil on a depth-only attachment", &depthOnly, std::nullopt, std::nullopt, 3u,
         "Cannot clear stencil inside a RenderPass with a depth only buffer."},
        {"colour prepared, then stencil on a depth-only attachment", &colorAndDepth, red, 0.5f, 3u,
         "Cannot clear stencil inside a RenderPass with a depth only buffer."},
        {"nothing to clear", &depthStencil, std::nullopt, std::nullopt, std::nullopt, nullptr},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<VulkanCommandBuffer> commands = StartCommands();
        ASSERT_NE(commands, nullptr);
        GraphicsRecorder recorder(*commands);
        if (c.target != nullptr) {
            ASSERT_TRUE(recorder.BeginPass(*c.target->renderPass, *c.target->framebuffer, {}, std::nullopt));
        }
        // Set back for each case, so that a clear let through by one case isn't blamed on the
        // next.
        recorded.clearCalls = 0;
        // Starts after the pass has begun, so it holds only what the clear itself logs.
        test::LogCapture log;
        recorder.Clear(0, 0, kSize, kSize, c.color, c.depth, c.stencil);
        EXPECT_EQ(recorded.clearCalls, 0);
        // A null message expects an empty log: clearing nothing is accepted silently.
        std::vector<std::string> const expected =
            c.message != nullptr ? std::vector<std::string>{c.message} : std::vector<std::string>{};
        EXPECT_EQ(log.texts, expected);
        if (c.target != nullptr)
            EndPass(recorder);
    }

    // A clear after the pass has ended is outside it.
    std::unique_ptr<VulkanCommandBuffer> commands = StartCommands();
    GraphicsRecorder recorder(*commands);
    ASSERT_TRUE(recorder.BeginPass(*colorOnly.renderPass, *colorOnly.framebuffer, {}, std::nullopt));
    EndPass(recorder);
    recorded.clearCalls = 0;
    test::LogCapture log;
    // The pass had a colour attachment, so this clear would have been valid inside it. Only the
    // ended pass can be the reason for the refusal.
    recorder.Clear(0, 0, 1, 1, red, std::nullopt, std::nullopt);
    EXPECT_EQ(log.texts, std::vector<std::string>{"Cannot clear attachments outside of an active RenderPass."});
    EXPECT_EQ(recorded.clearCalls, 0);
}

TEST_F(GraphicsRecorderTest, ClearNamesTheAttachmentsAndAspects) {
    Target target(*logicalDevice, 2, Samples::e1, vk::Format::eD24UnormS8Uint);
    std::unique_ptr<VulkanCommandBuffer> commands = StartCommands();
    ASSERT_NE(commands, nullptr);
    GraphicsRecorder recorder(*commands);
    ASSERT_TRUE(recorder.BeginPass(*target.renderPass, *target.framebuffer, {}, std::nullopt));

    // Stencil alone: one clear of the stencil aspect, depth 0.0, after the colour attachments.
    recorder.Clear(4, 8, 16, 32, std::nullopt, std::nullopt, 9u);
    ASSERT_EQ(recorded.clearCalls, 1);
    ASSERT_EQ(recorded.clears.size(), 1u);
    EXPECT_EQ(recorded.clears[0].aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_STENCIL_BIT));
    // Two colour attachments take indices 0 and 1, so depth-stencil gets 2. Vulkan ignores this
    // index when the colour aspect isn't in the mask.
    EXPECT_EQ(recorded.clears[0].colorAttachment, 2u);
    ExpectDepthStencil(recorded.clears[0].clearValue, 0.0f, 9);
    ASSERT_EQ(recorded.clearRects.size(), 1u);
    // Refers into the recorded list, which the next clear overwrites, so it must be read before
    // then.
    VkClearRect const& rect = recorded.clearRects[0];
    EXPECT_EQ(rect.rect.offset.x, 4);
    EXPECT_EQ(rect.rect.offset.y, 8);
    EXPECT_EQ(rect.rect.extent.width, 16u);
    EXPECT_EQ(rect.rect.extent.height, 32u);
    EXPECT_EQ(rect.baseArrayLayer, 0u);
    EXPECT_EQ(rect.layerCount, 1u);

    // Colour and depth: one clear per colour attachment, then depth alone.
    recorder.Clear(0, 0, kSize, kSize, Vector4f{0.5f, 0.25f, 0.0f, 1.0f}, 0.75f, std::nullopt);
    // Two colour clears and one for depth. The list was replaced by this call, so the stencil
    // clear from above is no longer in it.
    ASSERT_EQ(recorded.clears.size(), 3u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(recorded.clears[i].aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT));
        EXPECT_EQ(recorded.clears[i].colorAttachment, i);
        ExpectColor(recorded.clears[i].clearValue, {0.5f, 0.25f, 0.0f, 1.0f});
    }
    EXPECT_EQ(recorded.clears[2].aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT));
    // The stencil value is 0 but has no effect, since the aspect mask names depth alone.
    ExpectDepthStencil(recorded.clears[2].clearValue, 0.75f, 0);
    EndPass(recorder);
}

TEST_F(GraphicsRecorderTest, BindPipelineSetsViewportAndScissorToTheRenderArea) {
    // 32 instead of the default 64, so a viewport taken from anything but this target's size would
    // show.
    Target target(*logicalDevice, 1, Samples::e1, std::nullopt, 32);
    std::unique_ptr<VulkanShaderModule> vertex =
        VulkanShaderModule::Create(*logicalDevice, vk::ShaderStageFlagBits::eVertex, {triangle_vert, std::size(triangle_vert)});
    std::unique_ptr<VulkanShaderModule> fragment = VulkanShaderModule::Create(
        *logicalDevice, vk::ShaderStageFlagBits::eFragment, {triangle_frag, std::size(triangle_frag)});
    ASSERT_NE(vertex, nullptr);
    ASSERT_NE(fragment, nullptr);
    PipelineFactory factory(*logicalDevice);
    ASSERT_TRUE(factory.SetShader(vk::ShaderStageFlagBits::eVertex, vertex->module));
    ASSERT_TRUE(factory.SetShader(vk::ShaderStageFlagBits::eFragment, fragment->module));
    VertexStreamFormat stream;
    stream.vertexFormat.attributes = {{0, VertexAttributeType::FLOAT2, 8}};
    // Two floats of four bytes each.
    stream.vertexFormat.stride = 8;
    factory.AddVertexStream(stream);
    factory.SetRenderState(RenderState{}, 1);
    // Created for the target's own render pass, because a pipeline may be used only in a pass
    // compatible with the one it was made for.
    std::unique_ptr<VulkanPipeline> pipeline = factory.CreateForGraphics(*target.renderPass, nullptr);
    ASSERT_NE(pipeline, nullptr);

    std::unique_ptr<VulkanCommandBuffer> commands = StartCommands();
    ASSERT_NE(commands, nullptr);
    GraphicsRecorder recorder(*commands);
    ASSERT_TRUE(recorder.BeginPass(*target.renderPass, *target.framebuffer, {}, std::nullopt));
    // Someone else's viewport and scissor before the bind.
    vk::DispatchLoaderDynamic const& d = logicalDevice->GetDispatcher();
    // Every field here and in the scissor below differs from what the bind should set, so a value
    // left over from these calls fails the checks.
    vk::Viewport const other(1, 2, 3, 4, 0.25f, 0.5f);
    vk::Rect2D const otherScissor({1, 2}, {3, 4});
    commands->GetHandle().setViewport(0, 1, &other, d);
    commands->GetHandle().setScissor(0, 1, &otherScissor, d);

    recorder.BindPipeline(*pipeline);
    EXPECT_EQ(recorder.GetBoundPipeline(), pipeline.get());
    EXPECT_EQ(recorded.viewport.x, 0.0f);
    EXPECT_EQ(recorded.viewport.y, 0.0f);
    // The bind takes no extent as an argument; the recorder has to use the render area of the pass
    // it began.
    EXPECT_EQ(recorded.viewport.width, 32.0f);
    EXPECT_EQ(recorded.viewport.height, 32.0f);
    EXPECT_EQ(recorded.viewport.minDepth, 0.0f);
    EXPECT_EQ(recorded.viewport.maxDepth, 1.0f);
    EXPECT_EQ(recorded.scissor.offset.x, 0);
    EXPECT_EQ(recorded.scissor.offset.y, 0);
    EXPECT_EQ(recorded.scissor.extent.width, 32u);
    EXPECT_EQ(recorded.scissor.extent.height, 32u);
    EndPass(recorder);
}

TEST_F(GraphicsRecorderTest, BegunPassClearsTheImage) {
    Target target(*logicalDevice, 1, Samples::e1, std::nullopt);
    std::unique_ptr<VulkanCommandBuffer> commands = StartCommands();
    ASSERT_NE(commands, nullptr);
    GraphicsRecorder recorder(*commands);
    vk::ClearValue const colors[] = {Color(0.2f, 0.6f, 1.0f, 1.0f)};
    ASSERT_TRUE(recorder.BeginPass(*target.renderPass, *target.framebuffer, colors, std::nullopt));
    EndPass(recorder);
    // A command buffer can't be ended inside a render pass, so the pass has to be ended first.
    ASSERT_TRUE(commands->EndRecording());

    std::unique_ptr<VulkanFence> fence = VulkanFence::Create(*logicalDevice, false);
    ASSERT_NE(fence, nullptr);
    // A named variable because the submit info keeps only a pointer to the handle, which must stay
    // valid until the submit call.
    vk::CommandBuffer const handle = commands->GetHandle();
    vk::SubmitInfo submit;
    submit.setCommandBuffers(handle);
    // The queue belongs to the same family the command pool was created for, as Vulkan requires.
    ASSERT_EQ(family->queues.front()->queue.submit(1, &submit, fence->GetHandle(), logicalDevice->GetDispatcher()),
              vk::Result::eSuccess);
    // Submission returns before the work is done; the image may be read only after the fence has
    // triggered.
    fence->WaitForTrigger();

    // The layout named here is the final one the target gave its colour attachment, so it is the
    // state the finished pass leaves the image in.
    std::vector<uint8_t> const texels =
        test::ReadImage(*logicalDevice, *target.images.front(), vk::ImageLayout::eTransferSrcOptimal);
    ASSERT_EQ(texels.size(), size_t(kSize) * kSize * 4);
    // In channel order: 0.2 * 255 = 51, 0.6 * 255 = 153, and 1.0 gives 255 for blue and alpha.
    std::vector<uint8_t> const expected{51, 153, 255, 255};
    // The first texel, the centre and the last: 0, 2048 + 32 = 2080 (row 32, column 32) and 4095.
    // Four bytes per texel put the centre at byte 8320. A clear that covered only part of the
    // image would miss at least one corner.
    for (uint32_t pixel : {0u, kSize * kSize / 2 + kSize / 2, kSize * kSize - 1})
        EXPECT_EQ(std::vector<uint8_t>(texels.begin() + pixel * 4, texels.begin() + pixel * 4 + 4), expected);
}

}  // namespace
}  // namespace kesh
