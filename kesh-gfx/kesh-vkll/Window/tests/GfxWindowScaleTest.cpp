// Displays, windows and a display output at a backing scale of 2: an X server of the test's
// own (Xvfb, one 1280x800 screen) whose resources say "Xft.dpi: 192". Bounds count in points,
// the X window and the swapchain in pixels, twice as many, for position and size alike.
#include "kesh-gfx/kesh-vkll/Window/GfxWindowLinux.h"

#include "kesh-gfx/kesh-vkll/Device/VulkanSwapChain.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestPresentation.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeDisplay.h"
#include "kesh-gfx/kesh-vkll/Window/GfxDisplay.h"
#include "kesh-gfx/kesh-vkll/Window/tests/PrivateXServer.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace kesh {
namespace {

class GfxWindowScaleTest : public test::PresentationTest {
protected:
    // One server for the process: the renderer's connection, opened at the first window,
    // stays with the server it found.
    static void SetUpTestSuite() {
        // Before the process's first Xlib call: the renderer and the test share the server.
        XInitThreads();
        server = new test::PrivateXServer();
        if (!server->IsRunning())
            return;
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr)
            return;
        // What xrdb would set; clients read it when they connect.
        char const resources[] = "Xft.dpi:\t192\n";
        XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<unsigned char const*>(resources), static_cast<int>(std::strlen(resources)));
        XCloseDisplay(display);
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(server->IsRunning()) << "Xvfb did not start (package xvfb)";
        viewer = XOpenDisplay(nullptr);
        ASSERT_NE(viewer, nullptr);
        PresentationTest::SetUp();
    }
    void TearDown() override {
        PresentationTest::TearDown();
        if (viewer != nullptr)
            XCloseDisplay(viewer);
    }

    // Where the X server has the window, in root pixels.
    Rectangle<int> ReadGeometry(unsigned long window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(viewer, window, &attributes);
        Window child = 0;
        int x = 0;
        int y = 0;
        XTranslateCoordinates(viewer, window, DefaultRootWindow(viewer), 0, 0, &x, &y, &child);
        return {x, y, x + attributes.width, y + attributes.height};
    }

    static inline test::PrivateXServer* server = nullptr;
    Display* viewer = nullptr;
};

TEST_F(GfxWindowScaleTest, WindowsPlaceAndSizeInPointsTimesTheScale) {
    // 1. The screen is 640 x 400 points.
    std::vector<GfxDisplay> const displays = GfxDisplay::EnumerateDisplays();
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].bounds, (Rectangle<int>{0, 0, 640, 400}));
    EXPECT_EQ(displays[0].workArea, displays[0].bounds);
    EXPECT_EQ(displays[0].backingScale, 2);
    EXPECT_EQ(GfxDisplay::FindDisplayFor({600, 300, 700, 500}).bounds, displays[0].bounds);

    // 2. A window for the whole display covers the screen, not four times it.
    std::unique_ptr<GfxWindow> created = GfxWindow::Create(displays[0].bounds, "Scaled", true, {});
    ASSERT_NE(created, nullptr);
    auto& window = static_cast<GfxWindowLinux&>(*created);
    window.Show();
    unsigned long const id = window.GetNativeView();
    EXPECT_EQ(ReadGeometry(id), (Rectangle<int>{0, 0, 1280, 800}));
    EXPECT_EQ(window.GetScale(), 2);
    EXPECT_EQ(window.GetPixelWidth(), 1280u);
    EXPECT_EQ(window.GetPixelHeight(), 800u);
    window.ProcessEvents();
    EXPECT_EQ(window.GetBounds(), displays[0].bounds);

    // 3. Moved and resized: the position is scaled as the size is, and reads back the same.
    window.SetBounds({100, 50, 300, 250});
    EXPECT_EQ(ReadGeometry(id), (Rectangle<int>{200, 100, 600, 500}));
    window.ProcessEvents();
    EXPECT_EQ(window.GetBounds(), (Rectangle<int>{100, 50, 300, 250}));
    EXPECT_EQ(window.GetPixelWidth(), 400u);

    // 4. Moved by someone else (a window manager) in pixels: the bounds follow in points.
    XMoveResizeWindow(viewer, id, 300, 200, 500, 300);
    XSync(viewer, False);
    window.ProcessEvents();
    EXPECT_EQ(window.GetBounds(), (Rectangle<int>{150, 100, 400, 250}));
    EXPECT_EQ(window.GetPixelWidth(), 500u);
    EXPECT_EQ(window.GetPixelHeight(), 300u);
}

// A child view counts in pixels of its host, whose toolkit scales its own coordinates: the
// backing scale of the resources must not scale it a second time.
TEST_F(GfxWindowScaleTest, ChildViewsKeepTheirHostsPixels) {
    std::unique_ptr<GfxWindow> host = GfxWindow::Create({0, 0, 320, 240}, "Host", true, {});
    ASSERT_NE(host, nullptr);
    host->Show();
    std::unique_ptr<GfxWindow> view =
        GfxWindow::Create({10, 20, 110, 70}, "View", true, NativeWindowHandle{host->GetNativeView()});
    ASSERT_NE(view, nullptr);
    view->Show();
    unsigned long const id = view->GetNativeView();
    EXPECT_EQ(view->GetScale(), 1);
    EXPECT_EQ(view->GetPixelWidth(), 100u);
    EXPECT_EQ(view->GetPixelHeight(), 50u);
    EXPECT_EQ(ReadGeometry(id), (Rectangle<int>{10, 20, 110, 70}));

    view->SetBounds({40, 30, 240, 130});
    EXPECT_EQ(ReadGeometry(id), (Rectangle<int>{40, 30, 240, 130}));
    static_cast<GfxWindowLinux&>(*view).ProcessEvents();
    EXPECT_EQ(view->GetBounds(), (Rectangle<int>{40, 30, 240, 130}));
    EXPECT_EQ(view->GetPixelWidth(), 200u);
}

TEST_F(GfxWindowScaleTest, DisplayOutputPresentsInPixels) {
    GfxOutputManager manager(*device);
    GfxOutputTypeID const type = manager.RegisterOutputType(std::make_unique<GfxOutputTypeDisplay>());
    std::vector<std::unique_ptr<GfxOutputCreateInfo>> infos = manager.EnumerateOutputs(type);
    ASSERT_EQ(infos.size(), 1u);
    auto& info = dynamic_cast<GfxOutputCreateInfoDisplay&>(*infos.front());
    EXPECT_EQ(info.bounds, (Rectangle<int>{0, 0, 640, 400}));

    info.bounds = {10, 20, 170, 140};
    GfxOutputID const id = manager.CreateOutput(info);
    ASSERT_TRUE(id.IsValid());
    struct Finder : GfxOutputManagerVisitor {
        void Visit(GfxOutput& output) override { found = dynamic_cast<GfxOutputDisplay*>(&output); }
        GfxOutputDisplay* found = nullptr;
    } finder;
    manager.VisitOutput(id, finder);
    ASSERT_NE(finder.found, nullptr);
    GfxOutputDisplay const& output = *finder.found;
    EXPECT_EQ(output.GetWidth(), 320u);
    EXPECT_EQ(output.GetHeight(), 240u);
    EXPECT_EQ(ReadGeometry(output.GetWindow().GetNativeView()), (Rectangle<int>{20, 40, 340, 280}));
    ASSERT_NE(output.GetSwapChain(), nullptr);
    EXPECT_EQ(output.GetSwapChain()->GetExtent(), (vk::Extent2D{320, 240}));
}

}  // namespace
}  // namespace kesh
