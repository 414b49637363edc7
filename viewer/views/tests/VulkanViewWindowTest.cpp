// A JUCE window with a VulkanView on the test X server: the render thread draws the load
// progress into the view's output, an X11 child of the JUCE window, on lavapipe.
#include "viewer/views/Host/VulkanView.h"

#include "kesh-core/Threading/MainThread.h"
#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/TemporaryFolder.h"
#include "kesh-gfx/kesh-vkengine/Frame/Blackboard.h"
#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkengine/tests/EngineTestSupport.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeDisplay.h"
#include "kesh-gfx/kesh-vkll/Window/GfxWindow.h"
#include "kesh-gui/UITheme.h"
#include "tests/support/GuiTest.h"
#include "kesh-gfx/kesh-vkengine/Shaders/ShaderManager.h"
#include "viewer/draw/FontManager.h"
#include "viewer/draw/ShaderBinEmbeddedVkTools.h"
#include "viewer/draw/VulkanServiceLocator.h"
#include "viewer/views/ClearPass.h"
#include "viewer/views/Host/MainThreadTicker.h"
#include "viewer/views/Host/RenderThread.h"
#include "viewer/views/ViewLoadProgress.h"
#include "viewer/views/WidgetView.h"
#include "viewer/views/WidgetViewPass.h"
#include "tests/support/RecordingEventSink.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kesh {
namespace {

// Draws the load-progress view through its pass, and clears the outputs the pass doesn't
// take: the application's frame callback in small.
class LoadProgressStrategy : public RenderStrategy {
public:
    LoadProgressStrategy(WidgetViewPass& viewPass, ViewLoadProgress& progressView) : pass(viewPass), view(progressView) {}

    void BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) override {
        if (pass.AddToGraph(builder, blackboard, view))
            return;
        OutputSetup const* setup = blackboard.Get<OutputSetup>();
        for (uint64_t i = 0; setup != nullptr && i < setup->count; ++i)
            builder.frameGraph.AddPass(std::make_unique<ClearPass>(i, std::array<float, 4>{0, 0, 0, 1}));
    }

private:
    WidgetViewPass& pass;
    ViewLoadProgress& view;
};

// Hands the view's output to the pass, as the application does, and keeps what it was told.
class RecordingListener : public VulkanViewListener {
public:
    RecordingListener(WidgetViewPass& viewPass, GfxOutputManager& manager) : pass(viewPass), outputs(manager) {}

    void OutputCreated(VulkanView&, GfxOutputID id) override {
        created.push_back(id);
        pass.SetOutput(id);
    }
    void OutputRetiring(VulkanView&, GfxOutputID id) override {
        retiring.push_back(id);
        liveWhenRetiring = outputs.GetOutputCount();
        pass.SetOutput({});
    }

    std::vector<GfxOutputID> created;
    std::vector<GfxOutputID> retiring;
    uint64_t liveWhenRetiring = 0;

private:
    WidgetViewPass& pass;
    GfxOutputManager& outputs;
};

// The render thread's lock, counting the main thread's turns.
class CountingLock : public VulkanView::PriorityLock {
public:
    explicit CountingLock(RenderThread& renderThread) : thread(renderThread) {}
    void LockGraphics() override {
        thread.LockGraphics();
        ++locks;
    }
    void UnlockGraphics() override { thread.UnlockGraphics(); }

    int locks = 0;

private:
    RenderThread& thread;
};

uint32_t ToRGB(uint32_t argb) { return argb & 0xFFFFFF; }

bool IsNear(uint32_t a, uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16}) {
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > tolerance)
            return false;
    }
    return true;
}

// The screen's pixels in a rectangle, as 0xRRGGBB, read from the root window (no compositor).
class ScreenGrab {
public:
    ScreenGrab(Display* display, juce::Rectangle<int> area) : rect(area) {
        XSync(display, False);
        image = XGetImage(display, DefaultRootWindow(display), area.getX(), area.getY(),
                          static_cast<unsigned>(area.getWidth()), static_cast<unsigned>(area.getHeight()), AllPlanes,
                          ZPixmap);
    }
    ~ScreenGrab() {
        if (image != nullptr)
            XDestroyImage(image);
    }
    bool IsValid() const { return image != nullptr; }
    // At screen coordinates.
    uint32_t At(int x, int y) const {
        return static_cast<uint32_t>(XGetPixel(image, x - rect.getX(), y - rect.getY())) & 0xFFFFFF;
    }
    // Whether some pixel of the rows [y0, y1) is near the colour.
    bool RowsHold(int y0, int y1, uint32_t rgb, int tolerance) const {
        for (int y = y0; y < y1; ++y)
            for (int x = rect.getX(); x < rect.getRight(); ++x)
                if (IsNear(At(x, y), rgb, tolerance))
                    return true;
        return false;
    }
    // Whether every pixel of the rows [y0, y1) is near the colour.
    bool RowsAre(int y0, int y1, uint32_t rgb, int tolerance) const {
        for (int y = y0; y < y1; ++y)
            for (int x = rect.getX(); x < rect.getRight(); ++x)
                if (!IsNear(At(x, y), rgb, tolerance))
                    return false;
        return true;
    }

private:
    juce::Rectangle<int> rect;
    XImage* image = nullptr;
};

// Draws the test view into the output the pass was given.
class ClearViewStrategy : public RenderStrategy {
public:
    ClearViewStrategy(WidgetViewPass& viewPass, WidgetView& testView) : pass(viewPass), view(testView) {}
    void BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) override {
        pass.AddToGraph(builder, blackboard, view);
    }

private:
    WidgetViewPass& pass;
    WidgetView& view;
};

class VulkanViewWindowTest : public testing::Test {
protected:
    void SetUp() override {
        // JUCE's message thread (this one) is the core's main thread.
        ASSERT_TRUE(MainThread::Instance().IsMainThread());
        VulkanInstanceRequirements instance;
        VulkanDeviceRequirements device;
        VulkanPlatformProfile::GetCurrent().RequirePresentation(instance);
        VulkanPlatformProfile::GetCurrent().RequirePresentation(device);
        engine = GraphicsEngine::Create(test::GetTestProduct(), instance, device, nullptr);
        ASSERT_NE(engine, nullptr);
        engine->GetOutputManager()->RegisterOutputType(std::make_unique<GfxOutputTypeDisplay>());
        engine->GetShaderManager()->AddShaderBin(std::make_unique<ShaderBinEmbeddedVkTools>());
        fonts = std::make_unique<FontManager>(*engine->GetTransferManager());
        VulkanServiceLocator<FontManager>::Instance().Set(engine->GetLogicalDevice(), fonts.get());
        xDisplay = XOpenDisplay(nullptr);
        ASSERT_NE(xDisplay, nullptr);
    }
    void TearDown() override {
        if (xDisplay != nullptr)
            XCloseDisplay(xDisplay);
        if (engine == nullptr)
            return;
        engine->GetLogicalDevice()->WaitIdle();
        VulkanServiceLocator<FontManager>::Instance().Set(engine->GetLogicalDevice(), nullptr);
        fonts.reset();
        engine.reset();
    }

    // Runs the loop until the render thread has drawn `count` more frames.
    bool PumpFrames(RenderThread& thread, uint64_t count) {
        uint64_t const target = thread.GetRenderedFrames() + count;
        return test::PumpUntil([&] { return thread.GetRenderedFrames() >= target; }, std::chrono::seconds(20));
    }

    GfxWindow* FindOutputWindow(GfxOutputID id) {
        struct Finder : GfxOutputManagerVisitor {
            void Visit(GfxOutput& output) override {
                if (auto* display = dynamic_cast<GfxOutputDisplay*>(&output))
                    window = &display->GetWindow();
            }
            GfxWindow* window = nullptr;
        } finder;
        engine->GetOutputManager()->VisitOutput(id, finder);
        return finder.window;
    }

    bool IsMapped(GfxOutputID id) {
        GfxWindow* window = FindOutputWindow(id);
        XWindowAttributes attributes{};
        XSync(xDisplay, False);
        return window != nullptr && XGetWindowAttributes(xDisplay, window->GetNativeView(), &attributes) != 0 &&
               attributes.map_state == IsViewable;
    }

    // Checks the load progress on screen: the title just above the centre, Layer0 around it.
    void ExpectLoadProgressAt(juce::Rectangle<int> bounds) {
        uint32_t const layer0 = ToRGB(UITheme::Instance().layerColors[0]);
        uint32_t const primary = ToRGB(UITheme::Instance().primaryColor);
        ScreenGrab const grab(xDisplay, bounds);
        ASSERT_TRUE(grab.IsValid());
        int const cy = bounds.getCentreY();
        EXPECT_TRUE(grab.RowsHold(cy - 16 - 28, cy - 16, primary, 48)) << "no title above the centre";
        EXPECT_TRUE(grab.RowsAre(cy - 14, cy + 14, layer0, 2)) << "the centre band is not Layer0";
        EXPECT_TRUE(grab.RowsAre(bounds.getY() + 2, bounds.getY() + 8, layer0, 2)) << "the top is not Layer0";
        EXPECT_TRUE(grab.RowsAre(bounds.getBottom() - 8, bounds.getBottom() - 2, layer0, 2)) << "the bottom is not Layer0";
    }

    // A view in green inside a window, drawn by the render thread; the view's pixels must
    // cover exactly the component's area as JUCE puts the window's pixels on the screen, `scale`
    // pixels a point, whatever the X resources say.
    void ExpectViewOnItsComponent(float scale) {
        MainThreadTicker ticker;
        GfxOutputManager& outputs = *engine->GetOutputManager();
        struct Window : juce::Component {
            void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::darkblue); }
        } window;
        window.setOpaque(true);
        window.setBounds(100, 80, 380, 240);
        WidgetView testView;
        testView.SetClearColor({0.0f, 1.0f, 0.0f, 1.0f});
        WidgetViewPass pass;
        struct Listener : VulkanViewListener {
            explicit Listener(WidgetViewPass& viewPass) : target(viewPass) {}
            void OutputCreated(VulkanView&, GfxOutputID id) override { target.SetOutput(id); }
            void OutputRetiring(VulkanView&, GfxOutputID) override { target.SetOutput({}); }
            WidgetViewPass& target;
        } listener(pass);
        ClearViewStrategy strategy(pass, testView);
        RenderThread thread(*engine, strategy);
        thread.Start();
        auto owned = std::make_unique<VulkanView>(outputs, thread);
        VulkanView& view = *owned;
        view.setBounds(40, 30, 200, 120);
        view.AddObserver(&listener);
        window.addAndMakeVisible(view);
        window.addToDesktop(0);
        window.setVisible(true);
        ASSERT_TRUE(test::PumpUntil([&] { return view.GetOutput().IsValid(); }));

        EXPECT_FLOAT_EQ(GetWindowPixelScale(view), scale);
        // Where JUCE put the window on the screen, in pixels.
        ::Window child = 0;
        int windowX = 0;
        int windowY = 0;
        XTranslateCoordinates(xDisplay, reinterpret_cast<::Window>(window.getPeer()->getNativeHandle()),
                              DefaultRootWindow(xDisplay), 0, 0, &windowX, &windowY, &child);
        juce::Rectangle<int> const area(windowX + juce::roundToInt(40 * scale), windowY + juce::roundToInt(30 * scale),
                                        juce::roundToInt(200 * scale), juce::roundToInt(120 * scale));
        uint64_t const target = thread.GetRenderedFrames() + 4;
        ASSERT_TRUE(test::PumpUntil([&] { return thread.GetRenderedFrames() >= target; }, std::chrono::seconds(20)));
        ScreenGrab const grab(xDisplay, area.expanded(4));
        ASSERT_TRUE(grab.IsValid());
        for (juce::Point<int> const inside : {area.getTopLeft(), area.getCentre(), area.getBottomRight() - juce::Point<int>(1, 1)})
            EXPECT_EQ(grab.At(inside.x, inside.y), 0x00FF00u) << "inside at " << inside.toString();
        for (juce::Point<int> const outside : {area.getTopLeft() - juce::Point<int>(2, 2), area.getBottomRight() + juce::Point<int>(2, 2),
                                               juce::Point<int>(area.getRight() + 2, area.getCentreY()),
                                               juce::Point<int>(area.getCentreX(), area.getBottom() + 2)})
            EXPECT_NE(grab.At(outside.x, outside.y), 0x00FF00u) << "outside at " << outside.toString();
        EXPECT_EQ(testView.GetOutputWidth(), static_cast<uint32_t>(area.getWidth()));

        owned.reset();
        thread.Stop();
    }

    test::EngineTestEnvironment environment;
    std::unique_ptr<GraphicsEngine> engine;
    std::unique_ptr<FontManager> fonts;
    Display* xDisplay = nullptr;
};

TEST_F(VulkanViewWindowTest, RenderThreadDrawsTheLoadProgressIntoTheView) {
    test::LogCapture log;
    MainThreadTicker ticker;
    GfxOutputManager& outputs = *engine->GetOutputManager();
    test::RecordingEventSink sink;
    ViewLoadProgress progress(sink);
    WidgetViewPass pass;
    LoadProgressStrategy strategy(pass, progress);
    RenderThread thread(*engine, strategy);
    CountingLock lock(thread);
    RecordingListener listener(pass, outputs);
    thread.Start();

    // Opaque, so that the window has the screen's depth and the root's pixels show it.
    struct Window : juce::Component {
        void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::darkblue); }
    } window;
    window.setOpaque(true);
    window.setBounds(700, 520, 380, 240);
    auto view = std::make_unique<VulkanView>(outputs, lock);
    view->setName("Timeline");
    view->SetBackgroundColour(juce::Colour(UITheme::Instance().layerColors[0]));
    view->AddObserver(&listener);

    // 1. Laid out without width and shown: no output until it has a size.
    view->setBounds(30, 20, 0, 200);
    window.addAndMakeVisible(*view);
    window.addToDesktop(0);
    window.setVisible(true);
    test::PumpFor(std::chrono::milliseconds(200));
    EXPECT_TRUE(listener.created.empty());
    view->setBounds(30, 20, 320, 200);
    ASSERT_EQ(listener.created.size(), 1u);
    GfxOutputID const output = listener.created.front();
    ASSERT_TRUE(output.IsValid());
    EXPECT_EQ(view->GetOutput(), output);

    // 2. The render thread draws "Loading trace" into it.
    ASSERT_TRUE(PumpFrames(thread, 4));
    ExpectLoadProgressAt(view->getScreenBounds());
    EXPECT_EQ(progress.GetOutputWidth(), 320u);
    EXPECT_EQ(progress.GetOutputHeight(), 200u);

    // 3. Hidden and shown again: the same output, its window unmapped and mapped.
    view->setVisible(false);
    EXPECT_FALSE(IsMapped(output));
    view->setVisible(true);
    EXPECT_TRUE(IsMapped(output));
    EXPECT_EQ(listener.created.size(), 1u);
    EXPECT_EQ(view->GetOutput(), output);

    // 4. The window moves: the pixels follow. A child of the JUCE window, the output keeps
    // its place in the window, so nothing is pushed and no frame waited for. (The window is
    // moved through its peer: a move by another program reaches JUCE only with its next X
    // event read, which a loaded test run can't promise in time.)
    int const locksBefore = lock.locks;
    window.setTopLeftPosition(760, 540);
    ASSERT_TRUE(test::PumpUntil([&] { return view->getScreenBounds().getX() == 790; }, std::chrono::seconds(20)));
    test::PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(lock.locks, locksBefore);
    Rectangle<int> const pushed = view->GetOutputBounds();
    EXPECT_EQ(pushed, (Rectangle<int>{30, 20, 350, 220}));
    ASSERT_TRUE(PumpFrames(thread, 4));
    ExpectLoadProgressAt(view->getScreenBounds());

    // 5. Destroyed: the listeners hear of it while the output still lives, then it retires.
    view.reset();
    ASSERT_EQ(listener.retiring.size(), 1u);
    EXPECT_EQ(listener.retiring.front(), output);
    EXPECT_EQ(listener.liveWhenRetiring, 1u);
    EXPECT_TRUE(test::PumpUntil([&] { return outputs.GetOutputCount() == 0; }));

    thread.Stop();
    EXPECT_EQ(std::count(log.texts.begin(), log.texts.end(), "Hello from the RenderThread."), 1);
}

// Each move of the output waits for the frame being rendered to end: a storm of window
// resizes, each its own message as the X server's notices are, moves the output once, after
// the last, to the last layout, instead of waiting for a frame at every step.
TEST_F(VulkanViewWindowTest, AStormOfResizesMovesTheOutputOnceToTheLastLayout) {
    MainThreadTicker ticker;
    GfxOutputManager& outputs = *engine->GetOutputManager();
    WidgetView testView;
    testView.SetClearColor({0.0f, 1.0f, 0.0f, 1.0f});
    WidgetViewPass pass;
    ClearViewStrategy strategy(pass, testView);
    RenderThread thread(*engine, strategy);
    CountingLock lock(thread);
    RecordingListener listener(pass, outputs);
    thread.Start();

    // The view fills the window but for a margin, as the timeline fills its column.
    struct Window : juce::Component {
        void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::darkblue); }
        void resized() override {
            if (view != nullptr)
                view->setBounds(getLocalBounds().reduced(20));
        }
        VulkanView* view = nullptr;
    } window;
    window.setOpaque(true);
    auto view = std::make_unique<VulkanView>(outputs, lock);
    view->AddObserver(&listener);
    window.view = view.get();
    window.addAndMakeVisible(*view);
    window.setBounds(100, 80, 380, 240);
    window.addToDesktop(0);
    window.setVisible(true);
    ASSERT_TRUE(test::PumpUntil([&] { return view->GetOutput().IsValid(); }));
    GfxWindow* output = FindOutputWindow(view->GetOutput());
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(PumpFrames(thread, 2));

    int const locksBefore = lock.locks;
    constexpr int kSteps = 200;
    for (int step = 1; step <= kSteps; ++step) {
        juce::MessageManager::callAsync([&window, step] { window.setSize(380 + step % 37 * 4, 240 + step % 23 * 4); });
    }
    int const lastWidth = 380 + kSteps % 37 * 4;
    int const lastHeight = 240 + kSteps % 23 * 4;
    auto const outputSize = [&] {
        ::Window root = 0;
        int x = 0;
        int y = 0;
        unsigned width = 0;
        unsigned height = 0;
        unsigned border = 0;
        unsigned depth = 0;
        XSync(xDisplay, False);
        XGetGeometry(xDisplay, output->GetNativeView(), &root, &x, &y, &width, &height, &border, &depth);
        return juce::Rectangle<int>(x, y, static_cast<int>(width), static_cast<int>(height));
    };
    juce::Rectangle<int> const last(20, 20, lastWidth - 40, lastHeight - 40);
    ASSERT_TRUE(test::PumpUntil([&] { return window.getWidth() == lastWidth && window.getHeight() == lastHeight; },
                                std::chrono::seconds(60)));
    EXPECT_TRUE(test::PumpUntil([&] { return outputSize() == last; }, std::chrono::seconds(20)))
        << outputSize().toString();
    EXPECT_LE(lock.locks - locksBefore, 2);

    view.reset();
    thread.Stop();
}

// "Xft.dpi: 192" set while the program runs makes the windows' scale 2, the panels' and the
// renderer's alike: the view covers its component, neither twice nor half as large.
TEST_F(VulkanViewWindowTest, ViewCoversItsComponentWhenXftDpiTurnsTheScaleToTwo) {
    char const resources[] = "Xft.dpi:\t192\n";
    XChangeProperty(xDisplay, DefaultRootWindow(xDisplay), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<unsigned char const*>(resources), static_cast<int>(std::strlen(resources)));
    XSync(xDisplay, False);
    ExpectViewOnItsComponent(2.0f);
}

// JUCE's scale 2 (the desktop's scaling), without any Xft.dpi: the view must not come out at
// half the size of its component.
TEST_F(VulkanViewWindowTest, ViewCoversItsComponentAtTheWindowsScaleOfTwo) {
    juce::Desktop::getInstance().setGlobalScaleFactor(2.0f);
    ExpectViewOnItsComponent(2.0f);
    juce::Desktop::getInstance().setGlobalScaleFactor(1.0f);
}

}  // namespace
}  // namespace kesh
