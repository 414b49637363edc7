// A profiler view in a window of the test X server: its timeline host's output, an X11
// child of the JUCE window, drawn by the render thread on lavapipe, and the wheel, clicks and
// keys sent by xdotool.
#include "viewer/ui/ComponentTimeline.h"
#include "viewer/ui/ComponentZoomSelector.h"
#include "viewer/ui/DialogWindowSaveSession.h"
#include "viewer/ui/MainWindow.h"
#include "viewer/ui/PreferencesWindow.h"
#include "viewer/ui/ProfilerView.h"
#include "viewer/ui/tests/TestApplication.h"

#include "viewer/state/MetricActions.h"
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Draws only the frames it was asked for and those the engine owes, as the application's
// strategy does once nothing changes in the session.
class QuietViewStrategy final : public TestViewStrategy {
public:
    using TestViewStrategy::TestViewStrategy;

    bool IsFrameNeeded() override { return framesWanted.exchange(false); }

    std::atomic<bool> framesWanted{true};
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

// The session's view in a window of its own, its drawing area painted green by a render
// thread that draws only the frames it is asked for: a view the user looks at while nothing
// in it changes.
struct StillView {
    StillView(GraphicsEngine& engine, juce::Rectangle<int> const& bounds)
        : outputs(*engine.GetOutputManager()), thread(engine, strategy) {
        testView.SetClearColor({0.0f, 1.0f, 0.0f, 1.0f});
        thread.Start();
        window = std::make_unique<Window>(outputs, thread, inputs);
        window->setBounds(bounds);
        window->addToDesktop(0);
        window->setVisible(true);
    }
    // Once the view has made its drawing area's output, the pass draws into it.
    bool Show() {
        using Changed = ComponentTimeline::VulkanViewChanged;
        if (!test::PumpUntil([&] { return !window->EventsOfType<Changed>().empty(); }))
            return false;
        pass.SetOutput(window->EventsOfType<Changed>().front()->output);
        strategy.framesWanted = true;
        return true;
    }
    // The view goes, and with it its output; then the thread stops.
    void Close() {
        window->view.reset();
        pass.SetOutput({});
        EXPECT_TRUE(test::PumpUntil([&] { return outputs.GetOutputCount() == 0; }));
        thread.Stop();
    }

    MainThreadTicker ticker;
    GfxOutputManager& outputs;
    WidgetView testView;
    WidgetViewPass pass;
    QuietViewStrategy strategy{pass, testView};
    RenderThread thread;
    InputEventQueue inputs;
    std::unique_ptr<Window> window;
};

// The application's main window in the profiler view, its timeline drawn by a render thread of
// its own. Close() before it goes.
struct MainWindowInTheProfilerView {
    explicit MainWindowInTheProfilerView(GraphicsEngine& engine)
        : outputs(*engine.GetOutputManager()), thread(engine, strategy) {
        thread.Start();
        app.preferences = &preferences;
        app.saveDialog = &saveDialog;
        window = std::make_unique<MainWindow>(app, outputs, thread, inputs, "Vespane");
        window->setBounds(100, 60, 1000, 700);
        window->setVisible(true);
        window->ChangeView(MainWindow::View::Profiler);
    }
    // Whether the timeline's drawing area was given its output, which the render thread then
    // draws into.
    bool DrawsTheTimeline() {
        using Changed = ComponentTimeline::VulkanViewChanged;
        if (!test::PumpUntil([&] { return !app.sink.EventsOfType<Changed>().empty(); }))
            return false;
        pass.SetOutput(app.sink.EventsOfType<Changed>().front()->output);
        return true;
    }
    void Close() {
        window.reset();
        pass.SetOutput({});
        EXPECT_TRUE(test::PumpUntil([&] { return outputs.GetOutputCount() == 0; }));
        thread.Stop();
    }

    MainThreadTicker ticker;
    GfxOutputManager& outputs;
    WidgetView testView;
    WidgetViewPass pass;
    TestViewStrategy strategy{pass, testView};
    RenderThread thread;
    InputEventQueue inputs;
    test::TestApplication app;
    PreferencesWindow preferences{app};
    DialogWindowSaveSession saveDialog{app};
    std::unique_ptr<MainWindow> window;
};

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
    std::initializer_list<juce::Point<int>> const inside = {
        area.getCentre(), area.getTopLeft() + juce::Point<int>(1, 1), area.getBottomRight() - juce::Point<int>(2, 2)};
    // The output window takes the area once the view's asynchronous move has run, which a
    // loaded machine may hold back past the frames.
    test::PumpUntil(
        [&] {
            return std::all_of(inside.begin(), inside.end(), [&](juce::Point<int> point) {
                return ScreenPixel(xDisplay, point.x, point.y) == 0x00FF00u;
            });
        },
        std::chrono::seconds(20));
    for (juce::Point<int> point : inside)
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

// What a window of another program (a menu, a popup) covered while the session's view stood
// still is painted again once it closes: the drawing area and the panels around it.
TEST_F(ProfilerViewWindowTest, WhatAClosedPopupUncoveredIsPaintedAtOnce) {
    StillView still(*engine, {100, 80, 1000, 800});
    ASSERT_TRUE(still.Show());
    juce::Rectangle<int> const area = still.window->view->timeline.GetView().getScreenBounds();
    juce::Point<int> const inArea = area.getTopLeft() + juce::Point<int>(30, 20);
    juce::Point<int> const panel = area.getTopLeft() - juce::Point<int>(30, 20);
    ASSERT_TRUE(test::PumpUntil([&] { return ScreenPixel(xDisplay, inArea.x, inArea.y) == 0x00FF00u; },
                                std::chrono::seconds(20)));
    test::PumpFor(std::chrono::milliseconds(300));
    uint32_t const panelPixel = ScreenPixel(xDisplay, panel.x, panel.y);
    ASSERT_NE(panelPixel, 0x808080u);

    // A grey popup over the area's top left and the panels above and left of it.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x808080;
    ::Window const popup = XCreateWindow(xDisplay, DefaultRootWindow(xDisplay), area.getX() - 80, area.getY() - 80, 200,
                                       160, 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(xDisplay, popup);
    XSync(xDisplay, False);
    ASSERT_TRUE(test::PumpUntil([&] {
        return ScreenPixel(xDisplay, inArea.x, inArea.y) == 0x808080u && ScreenPixel(xDisplay, panel.x, panel.y) == 0x808080u;
    }));
    uint64_t const framesBefore = still.thread.GetRenderedFrames();
    XDestroyWindow(xDisplay, popup);
    XSync(xDisplay, False);

    // Nothing changed in the view, and yet the uncovered part shows it again.
    EXPECT_TRUE(test::PumpUntil([&] { return ScreenPixel(xDisplay, inArea.x, inArea.y) == 0x00FF00u; },
                                std::chrono::seconds(10)));
    EXPECT_TRUE(test::PumpUntil([&] { return ScreenPixel(xDisplay, panel.x, panel.y) == panelPixel; },
                                std::chrono::seconds(10)));
    // The render thread counts a frame once it has presented it, which may be after its
    // pixels reached the screen.
    EXPECT_TRUE(test::PumpUntil([&] { return still.thread.GetRenderedFrames() > framesBefore; }))
        << "no frame was drawn for the uncovered area";

    still.Close();
}

std::string Point(juce::Point<int> point) {
    return std::to_string(point.x) + " " + std::to_string(point.y);
}

// The screen's pixels (0xRRGGBB) of every eighth point of a rectangle, row by row.
std::vector<uint32_t> ScreenGrid(Display* display, juce::Rectangle<int> const& area) {
    XSync(display, False);
    XImage* image = XGetImage(display, DefaultRootWindow(display), area.getX(), area.getY(),
                              static_cast<unsigned>(area.getWidth()), static_cast<unsigned>(area.getHeight()),
                              AllPlanes, ZPixmap);
    std::vector<uint32_t> pixels;
    if (image == nullptr)
        return pixels;
    for (int y = 0; y < area.getHeight(); y += 8) {
        for (int x = 0; x < area.getWidth(); x += 8)
            pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y)) & 0xFFFFFF);
    }
    XDestroyImage(image);
    return pixels;
}

// A drag of thousands of channels from the list onto the timeline, dropped with the pointer
// held still from then on: what the drag's image covered shows the view again. The image's
// windows go once the drop is done, from JUCE's timers; the server's word that the view is
// uncovered came then, and nothing else but a move of the pointer would have had it painted.
TEST_F(ProfilerViewWindowTest, WhatTheImageOfADragCoveredIsPaintedAgainAfterTheDrop) {
    StillView still(*engine, {100, 60, 1000, 700});
    ASSERT_TRUE(still.Show());
    Window& window = *still.window;
    ActivityChannelList channels;
    for (int id = 0; id < 5000; ++id)
        channels.Insert({static_cast<uint16_t>(id), "Thread " + juce::String(id), juce::Colour(0xFFE69A3C)});
    ProfilerView& view = *window.view;
    view.availableMetrics.SetActivityChannels(channels);
    juce::ListBox& list = view.availableMetrics.GetChannelsFolder().content;
    list.selectRangeOfRows(0, 4999);
    juce::Rectangle<int> const area = view.timeline.GetView().getScreenBounds();
    ASSERT_TRUE(test::PumpUntil([&] { return ScreenPixel(xDisplay, area.getX() + 30, area.getY() + 20) == 0x00FF00u; },
                                std::chrono::seconds(20)));
    test::PumpFor(std::chrono::milliseconds(500));
    // The middle of the window: the drawing area and the panels above and below it, not the
    // list, which shows its focus once clicked.
    juce::Rectangle<int> const middle = window.getScreenBounds().withRight(view.availableMetrics.getScreenX());
    std::vector<uint32_t> const before = ScreenGrid(xDisplay, middle);

    // The rows picked up by the third one and carried over the drawing area, held there.
    juce::Point<int> const from = list.getScreenBounds().getTopLeft() + juce::Point<int>(60, 2 * 22 + 11);
    juce::Point<int> const drop = area.getTopLeft() + juce::Point<int>(120, 60);
    window.Clear();
    ASSERT_EQ(std::system(("xdotool mousemove " + Point(from) + " mousedown 1 mousemove " +
                           Point(from - juce::Point<int>(30, 0)) + " sleep 0.3 mousemove " + Point(drop))
                              .c_str()),
              0);
    ASSERT_TRUE(test::PumpUntil([&] { return view.isDragAndDropActive(); }));
    test::PumpFor(std::chrono::milliseconds(800));
    std::vector<uint32_t> const during = ScreenGrid(xDisplay, middle);
    std::vector<size_t> covered;
    for (size_t i = 0; i < before.size() && i < during.size(); ++i) {
        if (before[i] != during[i])
            covered.push_back(i);
    }
    ASSERT_GT(covered.size(), 100u) << "the drag's image over the view";

    // Dropped: the channels are added, and every point the image covered is the view's again.
    ASSERT_EQ(std::system("xdotool mouseup 1"), 0);
    ASSERT_TRUE(test::PumpUntil([&] { return !view.isDragAndDropActive(); }));
    EXPECT_EQ(window.ActionsOfType<AddActivityChannelMetric>().size(), 5000u);
    size_t stale = 0;
    EXPECT_TRUE(test::PumpUntil(
        [&] {
            std::vector<uint32_t> const after = ScreenGrid(xDisplay, middle);
            stale = 0;
            for (size_t i : covered)
                stale += i < after.size() && after[i] != before[i] ? 1 : 0;
            return stale == 0;
        },
        std::chrono::seconds(10)))
        << stale << " of the " << covered.size() << " points the image covered still show it";

    still.Close();
}

// The drawing area's input says where the pointer is through the X server: over the area, or
// no longer, once it went onto the table below or out of the window. A readout or tooltip
// drawn where the pointer last was over the area would stay otherwise.
TEST_F(ProfilerViewWindowTest, TheDrawingAreaIsToldWhenThePointerLeavesIt) {
    MainThreadTicker ticker;
    GfxOutputManager& outputs = *engine->GetOutputManager();
    WidgetView testView;
    WidgetViewPass pass;
    TestViewStrategy strategy(pass, testView);
    RenderThread thread(*engine, strategy);
    InputEventQueue inputs;
    thread.Start();

    Window window(outputs, thread, inputs);
    window.setBounds(100, 60, 1000, 700);
    window.addToDesktop(0);
    window.setVisible(true);
    using Changed = ComponentTimeline::VulkanViewChanged;
    ASSERT_TRUE(test::PumpUntil([&] { return !window.EventsOfType<Changed>().empty(); }));
    pass.SetOutput(window.EventsOfType<Changed>().front()->output);
    test::PumpFor(std::chrono::milliseconds(300));

    juce::Rectangle<int> const area = window.view->timeline.GetView().getScreenBounds();
    juce::Rectangle<int> const whole = window.getScreenBounds();
    juce::Point<int> const outside = whole.getX() > 20 ? juce::Point<int>(whole.getX() / 2, whole.getCentreY())
                                                       : juce::Point<int>(whole.getRight() + 10, whole.getCentreY());
    InputState last;
    struct Step {
        char const* what;
        juce::Point<int> at;
        bool over;
    };
    for (Step const& step : {Step{"over the area", area.getCentre(), true},
                             Step{"onto the table below", {area.getCentreX(), area.getBottom() + 40}, false},
                             Step{"back over the area", area.getCentre() + juce::Point<int>(10, 10), true},
                             Step{"out of the window", outside, false}}) {
        ASSERT_EQ(std::system(("xdotool mousemove " + Point(step.at)).c_str()), 0) << step.what;
        juce::Point<int> const local = step.at - area.getPosition();
        EXPECT_TRUE(test::PumpUntil([&] {
            while (std::unique_ptr<InputEvent> const event = inputs.Pop())
                last = event->state;
            return last.pointerInside == step.over &&
                   (!step.over || last.position == Vector3f{static_cast<float>(local.x), static_cast<float>(local.y), 0});
        })) << step.what;
    }
    window.view.reset();
    pass.SetOutput({});
    EXPECT_TRUE(test::PumpUntil([&] { return outputs.GetOutputCount() == 0; }));
    thread.Stop();
}

// A component that starts a drag as the metric lists do: its image is a window of its own
// that takes the keyboard focus while the drag lasts.
class DragSource : public juce::Component {
public:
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
};

// The keys of the profiler view (tools, pause) work while the focus is anywhere inside it.
// Once the focus went elsewhere (a drag and drop, another window of the program, another
// program's window), a click anywhere in the view (into the drawing area of the timeline or
// of the hot path, onto a table, onto the side column) brings the keys back; a drop onto the
// view does too. The main window is the application's, the input comes through the X server
// (xdotool); the suite runs once with and once without a window manager.
TEST_F(ProfilerViewWindowTest, AClickAnywhereInTheProfilerViewBringsTheKeysBack) {
    MainWindowInTheProfilerView mainWindow(*engine);
    ASSERT_TRUE(mainWindow.DrawsTheTimeline());
    ProfilerView& view = mainWindow.window->GetProfilerView();
    test::TestApplication& app = mainWindow.app;

    juce::TextEditor elsewhere;
    elsewhere.setBounds(1120, 80, 140, 40);
    elsewhere.addToDesktop(0);
    elsewhere.setVisible(true);
    ::Window const otherProgram =
        XCreateSimpleWindow(xDisplay, DefaultRootWindow(xDisplay), 1120, 300, 100, 100, 0, 0, 0);
    XMapWindow(xDisplay, otherProgram);
    XSync(xDisplay, False);
    DragSource source;
    source.setBounds(10, 200, 40, 40);
    view.addAndMakeVisible(source);
    test::PumpFor(std::chrono::milliseconds(300));

    auto click = [](juce::Point<int> at) {
        ASSERT_EQ(std::system(("xdotool mousemove " + Point(at) + " click 1").c_str()), 0);
    };
    juce::Point<int> const drawingArea = view.timeline.GetView().getScreenBounds().getCentre();
    // "2" chooses the second tool, space pauses; nothing else hears them.
    auto keysWork = [&] {
        app.sink.Clear();
        elsewhere.clear();
        if (std::system("xdotool key 2 space") != 0)
            return false;
        bool const arrived = test::PumpUntil(
            [&] {
                return !app.sink.ActionsOfType<ActionChangeWidget>().empty() &&
                       !app.sink.ActionsOfType<TogglePause>().empty();
            },
            std::chrono::seconds(3));
        auto const tools = app.sink.ActionsOfType<ActionChangeWidget>();
        return arrived && tools.size() == 1 && tools[0]->widget == static_cast<WidgetMode>(1) && elsewhere.isEmpty();
    };
    enum class Thief { DragAndDrop, ProgramWindow, OtherProgram };
    auto takeFocus = [&](Thief thief) {
        switch (thief) {
            case Thief::DragAndDrop: {
                // From the source across to the timeline, dropped there.
                juce::Point<int> const from = source.getScreenBounds().getCentre();
                std::string const drag = "xdotool mousemove " + Point(from) + " mousedown 1 mousemove " +
                                         Point(from + juce::Point<int>(30, 30)) + " sleep 0.3 mousemove " +
                                         Point(drawingArea) + " sleep 0.3 mouseup 1";
                source.started = false;
                ASSERT_EQ(std::system(drag.c_str()), 0);
                ASSERT_TRUE(test::PumpUntil([&] { return source.started && !view.isDragAndDropActive(); }));
                break;
            }
            case Thief::ProgramWindow:
                elsewhere.grabKeyboardFocus();
                break;
            case Thief::OtherProgram:
                XSetInputFocus(xDisplay, otherProgram, RevertToParent, CurrentTime);
                XSync(xDisplay, False);
                break;
        }
        test::PumpFor(std::chrono::milliseconds(300));
    };

    struct Case {
        char const* name;
        Thief thief;
        int tab;
        std::function<juce::Point<int>()> target;
    };
    Case const cases[] = {
        {"a drag and drop, then the timeline's drawing area", Thief::DragAndDrop, 0, [&] { return drawingArea; }},
        {"another window of the program, then the side column", Thief::ProgramWindow, 0,
         [&] { return view.connectionStatus.getScreenBounds().getCentre(); }},
        {"another window of the program, then the hot path's drawing area", Thief::ProgramWindow, 1,
         [&] { return drawingArea; }},
        {"another program's window, then the hot path's Stack table", Thief::OtherProgram, 1,
         [&] { return view.hotPathSelection.GetStackTable().getScreenBounds().getCentre(); }},
        {"another program's window, then the timeline's drawing area", Thief::OtherProgram, 0,
         [&] { return drawingArea; }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        view.tabBar.setCurrentTabIndex(c.tab);
        click(drawingArea);
        ASSERT_TRUE(keysWork()) << "the keys work from the start";

        // 1. The focus goes elsewhere. (JUCE may not notice that another program took it,
        // and keep its focused component.) The drag's image takes it for the drag, and a
        // drop onto the view gives it back: the keys work at once.
        takeFocus(c.thief);
        if (c.thief == Thief::DragAndDrop) {
            EXPECT_TRUE(keysWork()) << "after the drop";
        }

        // 2. A click gives the profiler view the focus again, and it keeps it.
        click(c.target());
        test::PumpFor(std::chrono::milliseconds(300));
        EXPECT_TRUE(view.hasKeyboardFocus(true));

        // 3. The keys reach it.
        EXPECT_TRUE(keysWork());
    }

    view.removeChildComponent(&source);
    XDestroyWindow(xDisplay, otherProgram);
    mainWindow.Close();
}

// Calls `tick` every 50 ms on the message thread, inside a modal loop as well.
class Ticker : private juce::Timer {
public:
    explicit Ticker(std::function<void()> onTick) : tick(std::move(onTick)) { startTimer(50); }
    ~Ticker() override { stopTimer(); }

private:
    void timerCallback() override { tick(); }
    std::function<void()> tick;
};

// The zoom presets' list at the right end of the toolbar, opened by a click in the main window
// as the user opens it, closes on Escape pressed through the X server, as any menu does, and no
// preset is chosen. The list asks the server where the pointer is while it is open; the key
// that reaches the program during such a question waits in the connection's queue, which the
// test brings about every time. The suite runs once with and once without a window manager.
TEST_F(ProfilerViewWindowTest, EscapeClosesTheZoomPresetsList) {
    MainWindowInTheProfilerView mainWindow(*engine);
    ASSERT_TRUE(mainWindow.DrawsTheTimeline());
    ProfilerView& view = mainWindow.window->GetProfilerView();
    test::TestApplication& app = mainWindow.app;
    test::PumpFor(std::chrono::milliseconds(300));

    // The list runs a loop of its own inside the click: the test watches it from a timer,
    // presses Escape once the list is on the screen, and closes it itself should Escape not.
    ComponentZoomSelector& selector = view.timeline.GetToolbar().GetZoomSelector();
    auto const showMenu = selector.showMenu;
    bool shown = false;
    bool closed = false;
    int chosen = -1;
    selector.showMenu = [&](juce::PopupMenu& menu) {
        shown = true;
        chosen = showMenu(menu);
        closed = true;
        return chosen;
    };
    auto listOnScreen = [&] {
        juce::Component* const list = juce::ModalComponentManager::getInstance()->getModalComponent(0);
        if (list == nullptr || list->getPeer() == nullptr)
            return false;
        XWindowAttributes attributes{};
        auto const handle = reinterpret_cast<::Window>(list->getPeer()->getNativeHandle());
        return XGetWindowAttributes(xDisplay, handle, &attributes) != 0 && attributes.map_state == IsViewable;
    };
    std::chrono::steady_clock::time_point pressed;
    bool escapePressed = false;
    bool closedByTest = false;
    Ticker const watch([&] {
        if (!shown || closed || closedByTest)
            return;
        if (!escapePressed && listOnScreen()) {
            escapePressed = std::system("xdotool key Escape") == 0;
            pressed = std::chrono::steady_clock::now();
            // The key has reached the program: asked where the pointer is, the connection
            // reads the key ahead of the answer.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            juce::Desktop::getMousePosition();
        } else if (escapePressed && std::chrono::steady_clock::now() - pressed > std::chrono::seconds(3)) {
            closedByTest = true;
            juce::PopupMenu::dismissAllActiveMenus();
        }
    });

    app.sink.Clear();
    ASSERT_EQ(std::system(("xdotool mousemove " + Point(selector.getScreenBounds().getCentre()) + " click 1").c_str()),
              0);
    ASSERT_TRUE(test::PumpUntil([&] { return closed; }, std::chrono::seconds(20)));
    EXPECT_TRUE(escapePressed);
    EXPECT_FALSE(closedByTest) << "Escape left the list open";
    EXPECT_EQ(chosen, 0);
    test::PumpFor(std::chrono::milliseconds(300));
    EXPECT_TRUE(app.sink.ActionsOfType<ZoomTimeline>().empty());
    EXPECT_EQ(juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);

    mainWindow.Close();
}

}  // namespace
}  // namespace kesh
