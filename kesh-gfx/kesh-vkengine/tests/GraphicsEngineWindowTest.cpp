// The graphics engine presenting into a window of the test X server (Xvfb) through a display
// output, on lavapipe under the validation layer.
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/tests/EngineTestSupport.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanSwapChain.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeDisplay.h"
#include "kesh-gfx/kesh-vkll/Window/GfxWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kesh {
namespace {

GfxOutputDisplay* FindDisplayOutput(GfxOutputManager const& manager, GfxOutputID id) {
    struct Finder : GfxOutputManagerVisitor {
        void Visit(GfxOutput& output) override { found = dynamic_cast<GfxOutputDisplay*>(&output); }
        GfxOutputDisplay* found = nullptr;
    } finder;
    manager.VisitOutput(id, finder);
    return finder.found;
}

// The pixel at (x, y) of the window as 0xRRGGBB, as the X server shows it.
uint32_t ReadWindowPixel(Display* display, unsigned long window, int x, int y) {
    XSync(display, False);
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) {
        ADD_FAILURE() << "XGetImage failed";
        return 0;
    }
    uint32_t const pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

// An engine on lavapipe under the validation layer with one display output: a window of the
// test X server at `bounds`. Every window test has a place of its own on the screen, so that
// the windows of suites run side by side never cover each other.
class GraphicsEngineWindowTest : public testing::Test {
protected:
    void Open(Rectangle<int> const& bounds) {
        // Before the process's first Xlib call: the output's window and this test share the server.
        ASSERT_NE(XInitThreads(), 0);
        VulkanInstanceRequirements instanceRequirements = test::EngineTestEnvironment::ValidatedInstance();
        VulkanDeviceRequirements deviceRequirements;
        VulkanPlatformProfile::GetCurrent().RequirePresentation(instanceRequirements);
        VulkanPlatformProfile::GetCurrent().RequirePresentation(deviceRequirements);
        engine = GraphicsEngine::Create(test::GetTestProduct(), instanceRequirements, deviceRequirements, nullptr);
        ASSERT_NE(engine, nullptr);
        validation = std::make_unique<test::ValidationMessenger>(*engine->GetInstance());

        GfxOutputManager& outputs = *engine->GetOutputManager();
        GfxOutputTypeID const type = outputs.RegisterOutputType(std::make_unique<GfxOutputTypeDisplay>());
        std::vector<std::unique_ptr<GfxOutputCreateInfo>> infos = outputs.EnumerateOutputs(type);
        ASSERT_EQ(infos.size(), 1u);
        auto& info = dynamic_cast<GfxOutputCreateInfoDisplay&>(*infos.front());
        // A small window presents quickly on the CPU.
        info.bounds = bounds;
        output = FindDisplayOutput(outputs, outputs.CreateOutput(info));
        ASSERT_NE(output, nullptr);
    }
    void TearDown() override {
        if (engine == nullptr)
            return;
        engine->GetLogicalDevice()->WaitIdle();
        validation.reset();
        // The window goes with the output manager, on this thread.
        engine.reset();
    }

    test::EngineTestEnvironment environment;
    std::unique_ptr<GraphicsEngine> engine;
    std::unique_ptr<test::ValidationMessenger> validation;
    GfxOutputDisplay* output = nullptr;
};

TEST_F(GraphicsEngineWindowTest, TenFramesIntoAWindowShowTheDrawnColour) {
    ASSERT_NO_FATAL_FAILURE(Open({20, 560, 180, 680}));
    Display* viewer = XOpenDisplay(nullptr);
    ASSERT_NE(viewer, nullptr);
    test::RecordingStrategy strategy;
    strategy.color = {0, 1, 0, 1};
    // The X server maps the window and shows a presented frame when it gets to it, which under
    // load takes a while: ten frames at least, then more until it shows.
    int rendered = 0;
    uint32_t centre = 0;
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rendered < 10 || (centre != 0x00FF00u && std::chrono::steady_clock::now() < end)) {
        if (engine->RenderFrame(strategy))
            ++rendered;
        if (rendered >= 10) {
            engine->GetLogicalDevice()->WaitIdle();
            centre = ReadWindowPixel(viewer, output->GetWindow().GetNativeView(), 80, 60);
        }
        if (rendered == 0 && std::chrono::steady_clock::now() >= end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(rendered, 10);
    EXPECT_EQ(centre, 0x00FF00u);
    // FIFO, yet lavapipe shows each image at once: its presentation paces nothing.
    ASSERT_NE(output->GetSwapChain(), nullptr);
    EXPECT_EQ(output->GetSwapChain()->GetPresentMode(), vk::PresentModeKHR::eFifo);
    EXPECT_FALSE(output->GetSwapChain()->IsPacedByPresentation());
    EXPECT_FALSE(engine->WasPacedByPresentation());
    XCloseDisplay(viewer);
}

// The frame's images read back while it renders into a window: the swapchain image is the
// copy's source, which the validation layer checks.
TEST_F(GraphicsEngineWindowTest, ImageDumpOfAWindowFrameReadsTheSwapchainImage) {
    ASSERT_NO_FATAL_FAILURE(Open({200, 560, 360, 680}));
    test::TemporaryFolder dumps;
    test::RecordingStrategy strategy;
    strategy.build = [&](FrameGraphBuilder& builder, OutputSetup const& setup) {
        FrameGraphDebugSettings settings = builder.frameGraph.GetDebugSettings();
        settings.imageDumpFolder = dumps.GetFolder();
        builder.frameGraph.SetDebugSettings(settings);
        for (uint64_t i = 0; i < setup.count; ++i)
            builder.frameGraph.AddPass(std::make_unique<test::ClearPass>(setup.outputs[i].image, strategy.color));
    };
    // The first frames may find the window not yet mapped; one that renders is enough.
    bool rendered = false;
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!rendered && std::chrono::steady_clock::now() < end) {
        rendered = engine->RenderFrame(strategy);
        if (!rendered)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(rendered);
    engine->GetLogicalDevice()->WaitIdle();
    std::optional<std::vector<File>> const files = dumps.GetFolder().ScanForChildren("tiff", false);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    // 160 x 120 RGBA texels and the TIFF's headers.
    EXPECT_GT(files->front().GetFileSize(), 160u * 120u * 4u);
}

}  // namespace
}  // namespace kesh
