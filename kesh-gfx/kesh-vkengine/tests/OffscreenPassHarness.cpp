/*
 * Renders one frame into an offscreen output and returns its texels, so that a test can draw with
 * a function of its own and check pixels. The constructor builds an engine, optionally with
 * validation, and registers the output. Each Render call installs a build function that adds a
 * single clearing pass, which runs the test's function, then waits for the device and reads the
 * image back. Failures are reported to the running test and give an empty result.
 */
#include "kesh-gfx/kesh-vkengine/tests/OffscreenPassHarness.h"

#include "kesh-gfx/kesh-vkengine/Frame/PassProcessor.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/tests/ValidationLayerLeaks.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestReadback.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace kesh::test {

namespace {

// Clears the output and a depth-stencil attachment of its extent, then hands the processor to
// the test's function.
class HarnessPass : public RenderPass {
public:
    // The colour is copied but the draw function is kept by reference, so it must outlive the last
    // Render call on this pass.
    HarnessPass(FrameGraphImage target, std::array<float, 4> const& color,
                OffscreenPassHarness::DrawFunction const& function)
        : image(target), clearColor(color), draw(function) {}

    void Build(PassBuilderGfx& builder, Blackboard&) override {
        builder.UseOutput(image, vk::ClearValue(vk::ClearColorValue(clearColor)),
                          vk::PipelineStageFlagBits2::eColorAttachmentOutput, vk::ImageLayout::eColorAttachmentOptimal);
        // Depth is cleared to 1.0, the far end of the default range, and stencil to 0, so the
        // first geometry drawn nearer than that passes a less-than test.
        FrameGraphImage const depthStencil =
            builder.CreateDepthStencilOutput(true, vk::ClearValue(vk::ClearDepthStencilValue(1.0f, 0)));
        EXPECT_TRUE(depthStencil.IsValid());
    }
    void Render(PassProcessorGfx& processor, Blackboard&) const override {
        // An empty function is allowed and leaves just the clear colour in the output.
        if (draw)
            draw(processor);
    }
    char const* GetName() const override { return "Offscreen Harness Pass"; }

private:
    FrameGraphImage image;
    std::array<float, 4> clearColor;
    OffscreenPassHarness::DrawFunction const& draw;
};

}  // namespace

// Texels are stored row by row, four bytes each. In an image 4 wide, x = 1 and y = 2 gives (2 * 4
// + 1) * 4 = 36. Coordinates outside the image, or texel data too short for the position, give a
// default pixel instead of a read past the end.
RGBAImage::Pixel RGBAImage::At(uint32_t x, uint32_t y) const {
    if (x >= width || y >= height)
        return {};
    size_t const at = (static_cast<size_t>(y) * width + x) * 4;
    if (texels.size() < at + 4)
        return {};
    return {texels[at], texels[at + 1], texels[at + 2], texels[at + 3]};
}

OffscreenPassHarness::OffscreenPassHarness(uint16_t outputWidth, uint16_t outputHeight,
                                           VulkanDeviceRequirements const& device, Layers layers)
    : imageWidth(outputWidth), imageHeight(outputHeight) {
    bool const validated = layers == Layers::Validated;
    engine = GraphicsEngine::Create(
        GetTestProduct(), validated ? EngineTestEnvironment::ValidatedInstance() : VulkanInstanceRequirements(), device,
        nullptr);
    // GoogleTest's fatal assertions cannot be used in a constructor, so the failure is recorded by
    // hand and the rest, which needs the engine, is skipped.
    if (engine == nullptr) {
        ADD_FAILURE() << "the graphics engine could not be created";
        return;
    }
    if (validated)
        validation = std::make_unique<ValidationMessenger>(*engine->GetInstance());
    // Kept loaded after the engine is gone, so that the leak check at exit can name the driver
    // and the validation layer in its stacks rather than an unknown module.
    dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    KeepValidationLayerLoaded();
    GfxOutputManager& outputs = *engine->GetOutputManager();
    GfxOutputTypeID const type = outputs.RegisterOutputType(std::make_unique<GfxOutputTypeOffscreen>(imageWidth, imageHeight));
    GfxOutputID const id = CreateOffscreenOutput(outputs, type);
    output = FindOffscreenOutput(outputs, id);
    EXPECT_NE(output, nullptr) << "the offscreen output could not be created";
}

OffscreenPassHarness::~OffscreenPassHarness() {
    // The engine is null if its creation failed. Otherwise the GPU must have finished before the
    // objects it may still be using are destroyed.
    if (engine != nullptr)
        engine->GetLogicalDevice()->WaitIdle();
    // The messenger reports before the engine (and its instance) goes.
    validation.reset();
    engine.reset();
}

ShaderManager& OffscreenPassHarness::GetShaderManager() const { return *engine->GetShaderManager(); }

std::optional<RGBAImage> OffscreenPassHarness::Render(DrawFunction const& draw, std::array<float, 4> const& clearColor) {
    if (!IsReady()) {
        ADD_FAILURE() << "the harness has no output";
        return std::nullopt;
    }
    // The lambda captures draw and clearColor by reference, yet it is stored in a member that
    // outlives this call. It is therefore cleared right after the frame, before those references
    // can dangle.
    strategy.build = [&](FrameGraphBuilder& builder, OutputSetup const& setup) {
        // A fatal assertion here returns only from the lambda: the test is marked as failed and no
        // pass is added, but Render itself carries on.
        ASSERT_EQ(setup.count, 1u);
        builder.frameGraph.AddPass(std::make_unique<HarnessPass>(setup.outputs[0].image, clearColor, draw));
    };
    bool const rendered = engine->RenderFrame(strategy);
    strategy.build = nullptr;
    if (!rendered) {
        ADD_FAILURE() << "no frame was rendered";
        return std::nullopt;
    }
    VulkanLogicalDevice const& device = *engine->GetLogicalDevice();
    // The frame's GPU work has to be complete before the image is copied, or the copy could miss
    // part of the drawing.
    device.WaitIdle();
    RGBAImage image;
    image.width = imageWidth;
    image.height = imageHeight;
    image.texels = ReadImage(device, output->GetImage(0), vk::ImageLayout::eTransferSrcOptimal);
    // Four bytes per texel are expected, so a 64 by 32 output must give 8192. Any other size
    // counts as a failed readback.
    if (image.texels.size() != static_cast<size_t>(imageWidth) * imageHeight * 4) {
        ADD_FAILURE() << "the output could not be read back";
        return std::nullopt;
    }
    return image;
}

}  // namespace kesh::test
