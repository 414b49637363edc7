// The graphics engine presenting into a window of the test X server (Xvfb) through a display
// output, on lavapipe under the validation layer.
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"

#include "kesh-gfx/kesh-vkengine/tests/EngineTestSupport.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstance.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeDisplay.h"
#include "kesh-gfx/kesh-vkll/Window/GfxWindow.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

TEST(GraphicsEngineWindowTest, TenFramesIntoAWindowShowTheDrawnColour) {
    // Before the process's first Xlib call: the output's window and this test share the server.
    ASSERT_NE(XInitThreads(), 0);
    test::EngineTestEnvironment environment;
    VulkanInstanceRequirements instanceRequirements = test::EngineTestEnvironment::ValidatedInstance();
    VulkanDeviceRequirements deviceRequirements;
    VulkanPlatformProfile::GetCurrent().RequirePresentation(instanceRequirements);
    VulkanPlatformProfile::GetCurrent().RequirePresentation(deviceRequirements);
    std::unique_ptr<GraphicsEngine> engine =
        GraphicsEngine::Create(test::GetTestProduct(), instanceRequirements, deviceRequirements, nullptr);
    ASSERT_NE(engine, nullptr);
    auto validation = std::make_unique<test::ValidationMessenger>(*engine->GetInstance());

    GfxOutputManager& outputs = *engine->GetOutputManager();
    GfxOutputTypeID const type = outputs.RegisterOutputType(std::make_unique<GfxOutputTypeDisplay>());
    std::vector<std::unique_ptr<GfxOutputCreateInfo>> infos = outputs.EnumerateOutputs(type);
    ASSERT_EQ(infos.size(), 1u);
    auto& info = dynamic_cast<GfxOutputCreateInfoDisplay&>(*infos.front());
    // A small window presents quickly on the CPU.
    info.bounds = {20, 10, 180, 130};
    GfxOutputID const id = outputs.CreateOutput(info);
    GfxOutputDisplay* output = FindDisplayOutput(outputs, id);
    ASSERT_NE(output, nullptr);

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
    XCloseDisplay(viewer);
    engine->GetLogicalDevice()->WaitIdle();
    validation.reset();
    // The window goes with the output manager, on this thread.
    engine.reset();
}

}  // namespace
}  // namespace kesh
