// A program of a shader folder drawn on lavapipe under the validation layer, then its
// fragment module edited on disk and hot-reloaded, and drawn again with the new colour.
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"

#include "kesh-gfx/kesh-vkengine/GroundsKeeper.h"
#include "kesh-gfx/kesh-vkengine/ImageManager.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderProgram.h"
#include "kesh-gfx/kesh-vkengine/Shaders/tests/ShaderTestFolder.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanFence.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPhysicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueue.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanQueueFamily.h"
#include "kesh-gfx/kesh-vkll/Pipelines/PipelineFactory.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanFramebuffer.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanPipeline.h"
#include "kesh-gfx/kesh-vkll/Pipelines/VulkanRenderPass.h"
#include "kesh-gfx/kesh-vkll/Pipelines/tests/ValidatedDeviceTest.h"
#include "kesh-gfx/kesh-vkll/Utils/RenderState.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>

namespace kesh {
namespace {

using Pixel = std::array<uint8_t, 4>;

// Width and height of the framebuffer, the drawn area and the copy. At 4 bytes a pixel the
// readback buffer holds 64 * 64 * 4 = 16384 bytes.
constexpr uint32_t kSize = 64;
// Four 8-bit channels with red first match the byte order of Pixel, and a channel value of 1.0 is
// stored as 255.
constexpr vk::Format kColorFormat = vk::Format::eR8G8B8A8Unorm;

// Adds an image manager and a shader manager to the validated device, so that a program loaded
// through the manager can be drawn and its pixels compared.
class ShaderDrawTest : public test::ValidatedDeviceTest {
protected:
    void SetUp() override {
        test::ValidatedDeviceTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function. Without this check the
        // lines below would go on and dereference a device that may not exist.
        if (HasFatalFailure())
            return;
        images = ImageManager::Create(*logicalDevice, groundsKeeper);
        ASSERT_NE(images, nullptr);
        manager = std::make_unique<ShaderManager>(*logicalDevice, groundsKeeper, *images);
    }
    void TearDown() override {
        // The shader manager was built on the image manager, so it is destroyed first, and both go
        // before the base fixture tears down its part.
        manager.reset();
        images.reset();
        test::ValidatedDeviceTest::TearDown();
    }

    // Draws the program's triangle over a cleared target and reads the pixel at the centre.
    Pixel DrawCentre(ShaderProgram const& program);

    // Declared ahead of the two managers that are built with it, so that it is destroyed after
    // them.
    GroundsKeeper groundsKeeper;
    std::unique_ptr<ImageManager> images;
    std::unique_ptr<ShaderManager> manager;
};

// The steps use EXPECT because ASSERT can't be used in a function that returns a value. Where a
// missing object would be dereferenced next, the function returns early with the zeroed pixel,
// which matches no expected colour since those all have alpha 255.
Pixel ShaderDrawTest::DrawCentre(ShaderProgram const& program) {
    VulkanLogicalDevice const& device = *logicalDevice;
    vk::DispatchLoaderDynamic const& d = device.GetDispatcher();
    Pixel centre{};
    test::TestImage color(device, kColorFormat, vk::SampleCountFlagBits::e1,
                          vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eTransferSrc);
    FramebufferLayout layout;
    layout.width = kSize;
    layout.height = kSize;
    // The image is cleared when the pass begins and is left in the transfer-source layout when it
    // ends, ready for the copy.
    EXPECT_TRUE(layout.AddColorImage(color.view, kColorFormat, vk::ImageLayout::eTransferSrcOptimal,
                                     vk::AttachmentLoadOp::eClear, nullptr));
    std::unique_ptr<VulkanRenderPass> pass = VulkanRenderPass::Create(device, layout.renderPassLayout);
    EXPECT_NE(pass, nullptr);
    // A missing pass also yields no framebuffer, so the single check below covers both.
    std::unique_ptr<VulkanFramebuffer> framebuffer = pass ? VulkanFramebuffer::Create(device, *pass, layout) : nullptr;
    EXPECT_NE(framebuffer, nullptr);
    if (framebuffer == nullptr)
        return centre;

    // The pipeline as the pipeline path makes it: the program's modules, set layouts and
    // push-constant ranges.
    PipelineFactory factory(device);
    // Modules are looked up by the handles the program holds, not by name, so a replaced program
    // still gets the modules it was built from.
    for (ModuleHandle const& handle : program.modules) {
        VulkanShaderModule const* module = manager->FindModuleForHandle(handle);
        if (module == nullptr) {
            ADD_FAILURE() << "a module of a live program is gone";
            return centre;
        }
        EXPECT_TRUE(factory.SetShader(module->stage, module->module));
    }
    // The list is ordered by set number, which is the order a pipeline layout expects.
    for (VulkanDescriptorSet::CreateInfo const& set : program.setCreateInfos)
        factory.descriptorSetLayouts.push_back(set.layout);
    factory.SetPushConstantRanges(program.pushConstantRanges);
    factory.SetRenderState(RenderState(), 1);
    std::unique_ptr<VulkanPipeline> pipeline = factory.CreateForGraphics(*pass, nullptr);
    EXPECT_NE(pipeline, nullptr);
    if (pipeline == nullptr)
        return centre;

    test::TestBuffer readback(device, kSize * kSize * 4, vk::BufferUsageFlagBits::eTransferDst);
    VulkanQueueFamily const& family = *device.queueFamilies[*device.physicalDevice->graphicsQueueFamily];
    std::unique_ptr<VulkanCommandPool> pool = VulkanCommandPool::CreateForQueueFamily(device, family, false);
    vk::CommandBufferAllocateInfo const allocateInfo(pool->pool, vk::CommandBufferLevel::ePrimary, 1);
    vk::CommandBuffer commands;
    EXPECT_EQ(device.device.allocateCommandBuffers(&allocateInfo, &commands, d), vk::Result::eSuccess);
    vk::CommandBufferBeginInfo const begin(vk::CommandBufferUsageFlagBits::eOneTimeSubmit);
    EXPECT_EQ(commands.begin(&begin, d), vk::Result::eSuccess);

    // Green is neither of the colours the shaders draw, so a triangle that misses the centre reads
    // {0, 255, 0, 255} and fails either comparison.
    vk::ClearValue const clear(vk::ClearColorValue(std::array<float, 4>{0.0f, 1.0f, 0.0f, 1.0f}));
    vk::Rect2D const area({0, 0}, {kSize, kSize});
    vk::RenderPassBeginInfo const passBegin(pass->renderPass, framebuffer->framebuffer, area, clear);
    commands.beginRenderPass(&passBegin, vk::SubpassContents::eInline, d);
    vk::Viewport const viewport(0.0f, 0.0f, float(kSize), float(kSize), 0.0f, 1.0f);
    commands.setViewport(0, 1, &viewport, d);
    commands.setScissor(0, 1, &area, d);
    commands.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline->pipeline, d);
    // No vertex buffer is bound, so the vertex module has to produce the three corners by itself.
    commands.draw(3, 1, 0, 0, d);
    commands.endRenderPass(d);

    // The pass has no subpass dependencies: the barrier waits for all commands before it.
    vk::ImageMemoryBarrier const toCopy(
        vk::AccessFlagBits::eColorAttachmentWrite, vk::AccessFlagBits::eTransferRead,
        vk::ImageLayout::eTransferSrcOptimal, vk::ImageLayout::eTransferSrcOptimal, VK_QUEUE_FAMILY_IGNORED,
        VK_QUEUE_FAMILY_IGNORED, color.image, vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1));
    // Old and new layout are the same, so nothing is transitioned; the barrier makes the colour
    // writes visible to the copy.
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eTransfer, {}, 0,
                             nullptr, 0, nullptr, 1, &toCopy, d);
    // Zero row length and image height mean tightly packed rows, which the offset calculation at
    // the end relies on.
    vk::BufferImageCopy const copy(0, 0, 0, vk::ImageSubresourceLayers(vk::ImageAspectFlagBits::eColor, 0, 0, 1),
                                   {0, 0, 0}, {kSize, kSize, 1});
    commands.copyImageToBuffer(color.image, vk::ImageLayout::eTransferSrcOptimal, readback.buffer, 1, &copy, d);
    // Waiting on the fence alone doesn't make the copied bytes visible to the CPU; this barrier
    // does.
    vk::BufferMemoryBarrier const toHost(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead,
                                         VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, readback.buffer, 0,
                                         VK_WHOLE_SIZE);
    commands.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {}, 0, nullptr, 1,
                             &toHost, 0, nullptr, d);
    EXPECT_EQ(static_cast<vk::Result>(d.vkEndCommandBuffer(commands)), vk::Result::eSuccess);

    std::unique_ptr<VulkanFence> fence = VulkanFence::Create(device, false);
    vk::SubmitInfo submit;
    submit.setCommandBuffers(commands);
    EXPECT_EQ(family.queues.front()->queue.submit(1, &submit, fence->GetHandle(), d), vk::Result::eSuccess);
    // The wait must come before the read, and also before the return, which destroys the pipeline,
    // images and buffers the GPU is using.
    fence->WaitForTrigger();
    // Row 32, column 32: (32 * 64 + 32) * 4 = 8320 is the byte offset of the centre pixel.
    std::memcpy(centre.data(), static_cast<uint8_t const*>(readback.mapped) + ((kSize / 2) * kSize + kSize / 2) * 4, 4);
    return centre;
}

// Draws red, edits the fragment file to blue, reloads and draws both programs, so it checks the
// new program and the survival of the old one by their pixels.
TEST_F(ShaderDrawTest, AnEditedFragmentModuleShowsOnTheNextDrawAfterTheReload) {
    test::ShaderFolder shaders;
    shaders.Write("fill.vert", test::kTriangleVert);
    shaders.Write("fill.frag", test::kRedFrag);
    shaders.WritePrograms(R"(<Program id="fill"><Module id="fill.vert"/><Module id="fill.frag"/></Program>)");
    manager->AddShaderBin(shaders.MakeBin());
    ASSERT_TRUE(manager->PreloadAllPrograms());

    // Not const, because the handle is emptied later to let the old program go.
    ProgramHandle red = manager->LoadProgram(ProgramID("fill"));
    ShaderProgram const* redProgram = manager->FindProgramForHandle(red);
    ASSERT_NE(redProgram, nullptr);
    EXPECT_EQ(DrawCentre(*redProgram), (Pixel{255, 0, 0, 255}));

    shaders.Write("fill.frag", test::kBlueFrag);
    manager->ReloadChangedShaders();
    ProgramHandle const blue = manager->LoadProgram(ProgramID("fill"));
    // Equal handles would mean that the reload replaced nothing, and the draws below would then
    // compare a program with itself.
    ASSERT_NE(blue.GetID(), red.GetID());
    ShaderProgram const* blueProgram = manager->FindProgramForHandle(blue);
    ASSERT_NE(blueProgram, nullptr);
    EXPECT_EQ(DrawCentre(*blueProgram), (Pixel{0, 0, 255, 255}));
    // A caller still holding the old handle draws the old program.
    EXPECT_EQ(DrawCentre(*redProgram), (Pixel{255, 0, 0, 255}));

    red = ProgramHandle();
    // The first collection frees the old program, which releases its modules; the second can then
    // free the red fragment module. What remains is the vertex module, the blue fragment module
    // and one program. redProgram must not be used after this.
    manager->CollectGarbage();
    manager->CollectGarbage();
    EXPECT_EQ(manager->GetStats().ToString(), "Loaded Modules: 2\nLoaded Programs: 1");
    // Checked at the end so that it covers the three draws as well as the destruction of the
    // replaced program and module.
    EXPECT_TRUE(validationMessages.empty());
}

}  // namespace
}  // namespace kesh
