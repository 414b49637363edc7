// A profiler view in a window of the test X server: its timeline host's output, an X11
// child of the JUCE window, drawn by the render thread on lavapipe, and the wheel sent by
// xdotool.
#include "viewer/ui/ComponentTimeline.h"
#include "viewer/ui/ProfilerView.h"

#include "viewer/state/NavigationActions.h"
#include "viewer/views/Host/MainThreadTicker.h"
#include "viewer/views/Host/RenderThread.h"
#include "viewer/views/Input/InputEvent.h"
#include "viewer/views/WidgetView.h"
#include "viewer/views/WidgetViewPass.h"

#include "kesh-gfx/kesh-vkengine/Frame/FrameGraph.h"
#include "kesh-gfx/kesh-vkengine/Frame/RenderStrategy.h"
#include "kesh-gfx/kesh-vkengine/GraphicsEngine.h"
#include "kesh-gfx/kesh-vkengine/tests/EngineTestSupport.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanDeviceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanInstanceRequirements.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanLogicalDevice.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanPlatformProfile.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestInstance.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeDisplay.h"

#include "tests/support/GuiTest.h"
#include "tests/support/RecordingEventSink.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

namespace kesh {
namespace {

// Draws the test view into the output the pass was given, as the application's frame
// callback draws the timeline.
class TestViewStrategy : public RenderStrategy {
public:
    TestViewStrategy(WidgetViewPass& viewPass, WidgetView& testView) : pass(viewPass), view(testView) {}

    void BuildFrameGraph(FrameGraphBuilder& builder, Blackboard& blackboard) override {
        pass.AddToGraph(builder, blackboard, view);
    }

private:
    WidgetViewPass& pass;
    WidgetView& view;
};

// The main window: the sink above the view.
class Window : public juce::Component, public test::RecordingEventSink {
public:
    Window(GfxOutputManager& outputs, VulkanView::PriorityLock& lock, InputEventQueue& inputs)
        : view(std::make_unique<ProfilerView>(outputs, lock, inputs, *this)) {
        addAndMakeVisible(*view);
        setOpaque(true);
    }
    void resized() override {
        if (view != nullptr)
            view->setBounds(getLocalBounds());
    }

    std::unique_ptr<ProfilerView> view;
};

// The screen's pixel as 0xRRGGBB, read from the root window (no compositor).
uint32_t ScreenPixel(Display* display, int x, int y) {
    XSync(display, False);
    XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr)
        return 0xFFFFFFFF;
    auto const pixel = static_cast<uint32_t>(XGetPixel(image, 0, 0)) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

class ProfilerViewWindowTest : public testing::Test {
protected:
    void SetUp() override {
        VulkanInstanceRequirements instance;
        VulkanDeviceRequirements device;
        VulkanPlatformProfile::GetCurrent().RequirePresentation(instance);
        VulkanPlatformProfile::GetCurrent().RequirePresentation(device);
        engine = GraphicsEngine::Create(test::GetTestProduct(), instance, device, nullptr);
        ASSERT_NE(engine, nullptr);
        engine->GetOutputManager()->RegisterOutputType(std::make_unique<GfxOutputTypeDisplay>());
        xDisplay = XOpenDisplay(nullptr);
        ASSERT_NE(xDisplay, nullptr);
    }
    void TearDown() override {
        if (xDisplay != nullptr)
            XCloseDisplay(xDisplay);
        if (engine != nullptr)
            engine->GetLogicalDevice()->WaitIdle();
        engine.reset();
    }

    test::EngineTestEnvironment environment;
    std::unique_ptr<GraphicsEngine> engine;
    Display* xDisplay = nullptr;
};

TEST_F(ProfilerViewWindowTest, TheTimelineAreaShowsTheRenderedViewAndTakesTheWheel) {
    MainThreadTicker ticker;
    GfxOutputManager& outputs = *engine->GetOutputManager();
    WidgetView testView;
    testView.SetClearColor({0.0f, 1.0f, 0.0f, 1.0f});
    WidgetViewPass pass;
    TestViewStrategy strategy(pass, testView);
    RenderThread thread(*engine, strategy);
    InputEventQueue inputs;
    thread.Start();

    Window window(outputs, thread, inputs);
    window.setBounds(100, 80, 1000, 800);
    window.addToDesktop(0);
    window.setVisible(true);
    ComponentTimeline& timeline = window.view->timeline;

    // 1. Shown with an area: the host posts the new output's ID, which the application hands
    // to the pass.
    using Changed = ComponentTimeline::VulkanViewChanged;
    ASSERT_TRUE(test::PumpUntil([&] { return !window.EventsOfType<Changed>().empty(); }));
    GfxOutputID const output = window.EventsOfType<Changed>().front()->output;
    ASSERT_TRUE(output.IsValid());
    EXPECT_EQ(timeline.GetView().GetOutput(), output);
    pass.SetOutput(output);

    // 2. The view's clear colour fills the area below the toolbar, and only that.
    juce::Rectangle<int> const area = timeline.GetView().getScreenBounds();
    EXPECT_EQ(area, juce::Rectangle<int>(300, 104 + 24, 600, 552));
    uint64_t const target = thread.GetRenderedFrames() + 4;
    ASSERT_TRUE(test::PumpUntil([&] { return thread.GetRenderedFrames() >= target; }, std::chrono::seconds(20)));
    for (juce::Point<int> point : {area.getCentre(), area.getTopLeft() + juce::Point<int>(1, 1),
                                   area.getBottomRight() - juce::Point<int>(2, 2)})
        EXPECT_EQ(ScreenPixel(xDisplay, point.x, point.y), 0x00FF00u) << point.toString();
    EXPECT_NE(ScreenPixel(xDisplay, area.getCentreX(), area.getY() - 2), 0x00FF00u) << "the toolbar";

    // 3. A wheel step over the drawing area zooms the live timeline once.
    window.Clear();
    std::string const wheel = "xdotool mousemove " + std::to_string(area.getCentreX()) + " " +
                              std::to_string(area.getCentreY()) + " click 4";
    ASSERT_EQ(std::system(wheel.c_str()), 0);
    ASSERT_TRUE(test::PumpUntil([&] { return !window.ActionsOfType<ZoomTimeline>().empty(); }));
    test::PumpFor(std::chrono::milliseconds(200));
    auto const zooms = window.ActionsOfType<ZoomTimeline>();
    ASSERT_EQ(zooms.size(), 1u);
    EXPECT_LT(zooms[0]->factor, 1.0f);
    EXPECT_FALSE(inputs.IsEmpty());

    // 4. The view goes with the profiler view: the null ID follows.
    window.Clear();
    window.view.reset();
    auto const retired = window.EventsOfType<Changed>();
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_FALSE(retired[0]->output.IsValid());
    pass.SetOutput({});
    EXPECT_TRUE(test::PumpUntil([&] { return outputs.GetOutputCount() == 0; }));
    thread.Stop();
}

// The keys of the profiler view (tools, pause) work while the focus is anywhere inside it.
// Once another window of the program, or another program's window, took the focus, a click
// into the timeline's drawing area brings it back, and the keys with it.
TEST_F(ProfilerViewWindowTest, AClickIntoTheTimelineBringsTheKeysBack) {
    MainThreadTicker ticker;
    GfxOutputManager& outputs = *engine->GetOutputManager();
    WidgetView testView;
    WidgetViewPass pass;
    TestViewStrategy strategy(pass, testView);
    RenderThread thread(*engine, strategy);
    InputEventQueue inputs;
    thread.Start();

    Window window(outputs, thread, inputs);
    window.setBounds(100, 80, 1000, 800);
    window.addToDesktop(0);
    window.setVisible(true);
    juce::TextEditor elsewhere;
    elsewhere.setBounds(1120, 80, 140, 40);
    elsewhere.addToDesktop(0);
    elsewhere.setVisible(true);
    using Changed = ComponentTimeline::VulkanViewChanged;
    ASSERT_TRUE(test::PumpUntil([&] { return !window.EventsOfType<Changed>().empty(); }));
    pass.SetOutput(window.EventsOfType<Changed>().front()->output);
    ::Window const otherProgram =
        XCreateSimpleWindow(xDisplay, DefaultRootWindow(xDisplay), 1120, 300, 100, 100, 0, 0, 0);
    XMapWindow(xDisplay, otherProgram);
    XSync(xDisplay, False);

    juce::Rectangle<int> const area = window.view->timeline.GetView().getScreenBounds();
    std::string const click = "xdotool mousemove " + std::to_string(area.getCentreX()) + " " +
                              std::to_string(area.getCentreY()) + " click 1";
    // Starts a drag as the metric lists do: its image is a window of its own that takes the
    // keyboard focus while the drag lasts.
    struct DragSource : juce::Component {
        void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::red); }
        void mouseDrag(juce::MouseEvent const&) override {
            if (auto* container = juce::DragAndDropContainer::findParentDragContainerFor(this);
                container != nullptr && !container->isDragAndDropActive()) {
                juce::Image image(juce::Image::ARGB, 20, 20, true);
                container->startDragging("Test", this, juce::ScaledImage(image), true);
                started = container->isDragAndDropActive();
            }
        }
        bool started = false;
    } source;
    source.setBounds(10, 10, 40, 40);
    window.view->addAndMakeVisible(source);
    juce::Point<int> const from = source.getScreenBounds().getCentre();
    std::string const drag = "xdotool mousemove " + std::to_string(from.x) + " " + std::to_string(from.y) +
                             " mousedown 1 mousemove " + std::to_string(from.x + 30) + " " + std::to_string(from.y + 30) +
                             " sleep 0.3 mousemove " + std::to_string(area.getCentreX()) + " " +
                             std::to_string(area.getCentreY()) + " sleep 0.3 mouseup 1";
    struct Case {
        char const* name;
        std::function<void()> takeFocus;
    };
    Case const cases[] = {
        {"a drag and drop", [&] {
             ASSERT_EQ(std::system(drag.c_str()), 0);
             ASSERT_TRUE(test::PumpUntil([&] { return source.started && !window.view->isDragAndDropActive(); }));
         }},
        {"another window of the program", [&] { elsewhere.grabKeyboardFocus(); }},
        {"another program's window",
         [&] {
             XSetInputFocus(xDisplay, otherProgram, RevertToParent, CurrentTime);
             XSync(xDisplay, False);
         }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system(click.c_str()), 0);
        ASSERT_TRUE(test::PumpUntil([&] { return window.view->hasKeyboardFocus(true); }));

        // 1. The focus goes elsewhere. (JUCE may not notice that another program took it,
        // and keep its focused component.)
        c.takeFocus();
        test::PumpFor(std::chrono::milliseconds(300));

        // 2. A click into the drawing area gives the profiler view the focus again.
        ASSERT_EQ(std::system(click.c_str()), 0);
        EXPECT_TRUE(test::PumpUntil([&] { return window.view->hasKeyboardFocus(true); }));

        // 3. The keys reach it: "2" chooses the second tool, space pauses.
        window.Clear();
        ASSERT_EQ(std::system("xdotool key 2 space"), 0);
        EXPECT_TRUE(test::PumpUntil([&] {
            return !window.ActionsOfType<ActionChangeWidget>().empty() && !window.ActionsOfType<TogglePause>().empty();
        }));
        auto const tools = window.ActionsOfType<ActionChangeWidget>();
        ASSERT_EQ(tools.size(), 1u);
        EXPECT_EQ(tools[0]->widget, static_cast<WidgetMode>(1));
        EXPECT_TRUE(elsewhere.isEmpty());
    }

    XDestroyWindow(xDisplay, otherProgram);
    window.view.reset();
    pass.SetOutput({});
    EXPECT_TRUE(test::PumpUntil([&] { return outputs.GetOutputCount() == 0; }));
    thread.Stop();
}

}  // namespace
}  // namespace kesh
