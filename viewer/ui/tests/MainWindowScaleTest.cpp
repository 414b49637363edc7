// The main window on a high-density screen (3840 x 2160 at 192 dots per inch, "Xft.dpi: 192")
// or on an ordinary one (1280 x 800), as the suite's screen is (KESH_SCREEN_SCALE of
// scripts/with-xvfb.sh), that Openbox manages: one scale for the window, its panels and its
// drawing area, sizes the window manager gives it followed, maximised to the whole screen, and
// the bounds it keeps opening the same window again, in the same place.
#include "viewer/ui/MainWindow.h"

#include "viewer/ui/AboutComponent.h"
#include "viewer/ui/DialogWindowSaveSession.h"
#include "viewer/ui/PreferencesWindow.h"
#include "viewer/ui/SourceSelectionView.h"
#include "viewer/ui/ProfilerView.h"
#include "viewer/ui/WebWindow.h"
#include "viewer/ui/WindowStyle.h"
#include "viewer/ui/tests/JuceXConnection.h"
#include "viewer/ui/tests/TestApplication.h"

#include "viewer/views/Input/InputEvent.h"

#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestPresentation.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeDisplay.h"

#include "tests/support/GuiTest.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kesh {
namespace {

// The render thread's graphics lock; nothing draws here.
class IdleLock : public VulkanView::PriorityLock {
public:
    void LockGraphics() override {}
    void UnlockGraphics() override {}
};

// The pixels of a point on the suite's screen: 2 on the high-density one.
int ScreenScale() {
    char const* scale = std::getenv("KESH_SCREEN_SCALE");
    return scale != nullptr && std::string(scale) == "2" ? 2 : 1;
}

// The size of an X window in pixels, as the server has it.
juce::Rectangle<int> PixelSize(Display* display, unsigned long window) {
    XSync(display, False);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0)
        return {};
    return {0, 0, attributes.width, attributes.height};
}

// Asks the window manager to maximise the window, or to restore it, as a title bar's button
// does (the desktop's window-state message).
void SetMaximised(Display* display, unsigned long window, bool maximised) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_WM_STATE", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = maximised ? 1 : 0;
    event.xclient.data.l[1] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    event.xclient.data.l[2] = static_cast<long>(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    event.xclient.data.l[3] = 1;
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);
}

class MainWindowScaleTest : public test::PresentationTest {
protected:
    void SetUp() override {
        PresentationTest::SetUp();
        if (HasFatalFailure())
            return;
        xDisplay = XOpenDisplay(nullptr);
        ASSERT_NE(xDisplay, nullptr);
        app.preferences = &preferences;
        app.saveDialog = &saveDialog;
        outputs = std::make_unique<GfxOutputManager>(*device);
        outputs->RegisterOutputType(std::make_unique<GfxOutputTypeDisplay>());
    }
    void TearDown() override {
        window.reset();
        outputs.reset();
        if (xDisplay != nullptr)
            XCloseDisplay(xDisplay);
        PresentationTest::TearDown();
    }

    // A new main window on the bounds, as the application opens it.
    void Open(juce::Rectangle<int> const& bounds) {
        window.reset();
        window = std::make_unique<MainWindow>(app, *outputs, lock, inputs, "Vespane");
        window->RestoreBounds(bounds);
        window->setVisible(true);
        ASSERT_TRUE(test::PumpUntil([&] { return window->getPeer() != nullptr && window->isShowing(); }));
        // The window manager frames the new window and tells it the frame's size first.
        test::PumpFor(std::chrono::milliseconds(1500));
    }
    unsigned long NativeWindow() const {
        return reinterpret_cast<unsigned long>(window->getPeer()->getNativeHandle());
    }

    Display* xDisplay = nullptr;
    test::TestApplication app;
    PreferencesWindow preferences{app};
    DialogWindowSaveSession saveDialog{app};
    IdleLock lock;
    InputEventQueue inputs;
    std::unique_ptr<GfxOutputManager> outputs;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowScaleTest, OneScaleSizesFromTheWindowManagerAndBoundsThatReopenTheWindow) {
    // 1. The first start: the window on its default bounds, its pixels the screen's scale
    // times its points, and the panels and the drawing area at that scale.
    window = std::make_unique<MainWindow>(app, *outputs, lock, inputs, "Vespane");
    juce::Displays::Display const* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE(display, nullptr);
    int const scale = ScreenScale();
    ASSERT_EQ(display->scale, scale) << "the screen is not the one of KESH_SCREEN_SCALE=" << scale << ": "
                                     << display->dpi << " dpi, " << display->totalArea.toString();
    juce::Rectangle<int> const user = display->userArea;

    Open(AppConfig(app.folder.Child("Defaults.xml")).windowBounds);
    EXPECT_FLOAT_EQ(window->getPeer()->getPlatformScaleFactor(), static_cast<float>(scale));
    EXPECT_FLOAT_EQ(window->displayScale.load(), static_cast<float>(scale));
    EXPECT_EQ(PixelSize(xDisplay, NativeWindow()), (window->getLocalBounds() * scale));

    // 2. Sizes the window manager gives the window, the widest the screen's: the window takes
    // them, and its content fills it. Without a window manager the server takes any size
    // and there is nothing to maximise.
    bool const managed = std::getenv("KESH_WINDOW_MANAGER") != nullptr;
    std::vector<int> const widths = scale == 2 ? std::vector<int>{1400, 2400, 3600} : std::vector<int>{700, 960, 1240};
    int const height = scale == 2 ? 1400 : 700;
    for (int width : widths) {
        if (!managed)
            break;
        SCOPED_TRACE(width);
        std::string const command = "xdotool windowsize " + std::to_string(NativeWindow()) + " " +
                                    std::to_string(width) + " " + std::to_string(height);
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_TRUE(test::PumpUntil([&] { return PixelSize(xDisplay, NativeWindow()).getWidth() == width; }))
            << PixelSize(xDisplay, NativeWindow()).toString();
        EXPECT_TRUE(test::PumpUntil([&] { return window->getWidth() == width / scale; })) << window->getWidth();
        EXPECT_EQ(window->getContentComponent()->getRight(), window->getWidth());
    }

    // 3. Maximised: the whole user area but the frame, the content across all of it; and back.
    if (managed) {
        juce::Rectangle<int> const before = window->getBounds();
        SetMaximised(xDisplay, NativeWindow(), true);
        EXPECT_TRUE(test::PumpUntil([&] { return window->getWidth() > user.getWidth() - 40; }))
            << window->getBounds().toString() << " in " << user.toString();
        test::PumpFor(std::chrono::milliseconds(500));
        EXPECT_GT(window->getWidth(), user.getWidth() - 40) << "the window snapped back";
        EXPECT_EQ(PixelSize(xDisplay, NativeWindow()).getWidth(), window->getWidth() * scale);
        EXPECT_EQ(window->getContentComponent()->getRight(), window->getWidth());
        SetMaximised(xDisplay, NativeWindow(), false);
        EXPECT_TRUE(test::PumpUntil([&] { return window->getWidth() == before.getWidth(); })) << window->getWidth();
    }

    // 4. The bounds kept at the end open the same window again, start after start, as the
    // application keeps and restores them: the same size, and the content in the same place,
    // not lower and further right by the window manager's frame each time.
    juce::Rectangle<int> const kept = window->getBounds();
    juce::Rectangle<int> const pixels = PixelSize(xDisplay, NativeWindow());
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        Open(window->getBounds());
        EXPECT_EQ(window->getBounds().toString(), kept.toString());
        EXPECT_EQ(PixelSize(xDisplay, NativeWindow()), pixels);
    }
}

// The screen shrinks to 1000 x 700 points under a window that filled it (RandR, as a change of
// display does): the window fits the screen again, frame and all; and the preferences and save
// dialogs and the about box open inside the screen over a window that stands past its edge.
TEST_F(MainWindowScaleTest, AfterTheScreenShrinksTheWindowFitsAndTheDialogsOpenInsideIt) {
    juce::Displays::Display const* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE(display, nullptr);
    int const scale = ScreenScale();
    Open(display->userArea.reduced(10));
    juce::Rectangle<int> const screen(0, 0, 1000, 700);
    std::string const mode = "kesh" + std::to_string(scale);
    std::string const command = "xrandr --newmode " + mode + " 60 " + std::to_string(screen.getWidth() * scale) +
                                " 0 0 0 " + std::to_string(screen.getHeight() * scale) + " 0 0 0 && xrandr --addmode screen " +
                                mode + " && xrandr --output screen --mode " + mode + " --fb " +
                                std::to_string(screen.getWidth() * scale) + "x" + std::to_string(screen.getHeight() * scale);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto const withFrame = [&](juce::Component& shown) { return FrameOf(shown).addedTo(shown.getScreenBounds()); };
    EXPECT_TRUE(test::PumpUntil([&] { return screen.contains(withFrame(*window)); }, std::chrono::seconds(10)))
        << withFrame(*window).toString();
    EXPECT_EQ(window->getWidth(), screen.getWidth() - FrameOf(*window).getLeftAndRight());

    // Over a window that stands partly past the screen's edge, as the screen left it before.
    window->setBounds(500, 300, 800, 660);
    test::PumpFor(std::chrono::milliseconds(300));
    window->GetMenu().menuItemSelected(1, 0);
    ASSERT_TRUE(preferences.isVisible());
    EXPECT_TRUE(test::PumpUntil([&] { return screen.contains(withFrame(preferences)); })) << withFrame(preferences).toString();
    window->GetMenu().menuItemSelected(1, 1);
    ASSERT_TRUE(saveDialog.isVisible());
    EXPECT_TRUE(test::PumpUntil([&] { return screen.contains(withFrame(saveDialog)); })) << withFrame(saveDialog).toString();
    preferences.setVisible(false);
    saveDialog.setVisible(false);

    // The about box too, centred on the window as far as the screen allows.
    bool checked = false;
    juce::MessageManager::callAsync([&] {
        auto* about = dynamic_cast<AboutComponent*>(juce::Component::getCurrentlyModalComponent());
        ASSERT_NE(about, nullptr);
        juce::Rectangle<int> const centred = juce::Rectangle<int>(AboutComponent::kWidth, AboutComponent::kHeight)
                                                 .withCentre(window->getScreenBounds().getCentre());
        EXPECT_EQ(about->getScreenBounds(), centred.constrainedWithin(screen));
        checked = true;
        about->exitModalState(0);
    });
    window->GetMenu().menuItemSelected(3, 2);
    EXPECT_TRUE(checked);
}

// Screens smaller than the window's least size (600 x 660 points), in pixels at the suite's
// scale: 1920 x 1080 and 1280 x 720 at scale 2 are 960 x 540 and 640 x 360 points; the
// server's screen can't grow past its size at start, 1280 x 800 at scale 1. The window
// never stands past the screen's work area, frame and all, whether the screen shrank under it
// or it opens there again (on the bounds it kept, or on the first start's); and the start
// screen, which needs more room than that, scrolls: scrolled to its end, "GO!" shows whole in
// the window, clear of the list and the buttons above it.
TEST_F(MainWindowScaleTest, OnAScreenSmallerThanItsLeastSizeTheWindowFitsAndTheStartScreenScrolls) {
    juce::Displays::Display const* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE(primary, nullptr);
    Open(primary->userArea.reduced(10));
    auto const withFrame = [&] { return FrameOf(*window).addedTo(window->getScreenBounds()); };
    auto const workArea = [&] {
        juce::Displays::Display const* display =
            juce::Desktop::getInstance().getDisplays().getDisplayForRect(window->getScreenBounds());
        return display != nullptr ? display->userArea : juce::Rectangle<int>();
    };
    struct Screen {
        int width;
        int height;
    };
    juce::Rectangle<int> const largest = primary->totalArea * ScreenScale();
    for (Screen const screen : {Screen{1920, 1080}, Screen{1280, 720}, Screen{1024, 600}}) {
        if (screen.width > largest.getWidth() || screen.height > largest.getHeight())
            continue;
        std::string const size = std::to_string(screen.width) + "x" + std::to_string(screen.height);
        SCOPED_TRACE(size);
        std::string const mode = "kesh" + size;
        std::string const command = "xrandr --newmode " + mode + " 60 " + std::to_string(screen.width) + " 0 0 0 " +
                                    std::to_string(screen.height) + " 0 0 0 && xrandr --addmode screen " + mode +
                                    " && xrandr --output screen --mode " + mode + " --fb " + size;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        juce::Rectangle<int> const points(0, 0, screen.width / ScreenScale(), screen.height / ScreenScale());
        ASSERT_TRUE(test::PumpUntil([&] { return workArea().getBottom() <= points.getHeight(); }, std::chrono::seconds(10)))
            << workArea().toString();

        // The screen shrank under the window; then the window opens again on the bounds it
        // kept, and as on a first start.
        juce::Rectangle<int> const defaults = AppConfig(app.folder.Child("Defaults.xml")).windowBounds;
        for (char const* step : {"shrunk", "reopened", "first start"}) {
            SCOPED_TRACE(step);
            if (std::string(step) == "reopened")
                Open(window->getBounds());
            else if (std::string(step) == "first start")
                Open(defaults);
            EXPECT_TRUE(test::PumpUntil([&] { return workArea().contains(withFrame()); }, std::chrono::seconds(10)))
                << withFrame().toString() << " on " << workArea().toString();

            window->ChangeView(MainWindow::View::SourceSelection);
            SourceSelectionView& shown = window->GetSourceSelectionView();
            shown.SetDataSources({AvailableDataSource(AvailableDataSource::Kind::SavedTrace, app.folder.Child("a.vtr"))});
            auto* scroller = dynamic_cast<juce::Viewport*>(window->getContentComponent());
            ASSERT_NE(scroller, nullptr) << "the start screen is not in a viewport";
            scroller->setViewPositionProportionately(1.0, 1.0);
            juce::Rectangle<int> const go = window->getLocalArea(&shown.GetGoButton(), shown.GetGoButton().getLocalBounds());
            EXPECT_TRUE(window->getLocalArea(scroller, juce::Rectangle<int>(scroller->getViewWidth(), scroller->getViewHeight())).contains(go)) << go.toString();
            for (juce::Component const* above : std::initializer_list<juce::Component const*>{
                     &shown.GetTree(), &shown.GetSamplerButton(), &shown.GetImportButton(), &shown.GetExampleButton()})
                EXPECT_FALSE(above->getBounds().intersects(shown.GetGoButton().getBounds())) << above->getBounds().toString();
        }
    }
}

// A new window is fitted again once the window manager has framed it. Answers to where it
// stood before may still come after that fit, and its first paint asks the window manager for
// the bounds it has then: on a loaded machine the window went back there, its title bar past
// the screen's top, and stayed. Asked back there right after the fit, it is fitted again.
TEST_F(MainWindowScaleTest, AWindowAskedBackToWhereItStoodBeforeItsFrameIsFittedAgain) {
    if (std::getenv("KESH_WINDOW_MANAGER") == nullptr)
        GTEST_SKIP() << "no window manager frames the window";
    juce::Displays::Display const* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE(primary, nullptr);
    juce::Rectangle<int> const area = primary->userArea;
    auto const withFrame = [&] { return FrameOf(*window).addedTo(window->getScreenBounds()); };
    window = std::make_unique<MainWindow>(app, *outputs, lock, inputs, "Vespane");
    window->RestoreBounds(area);
    window->setVisible(true);
    ASSERT_TRUE(test::PumpUntil([&] { return !FrameOf(*window).isEmpty() && area.contains(withFrame()); },
                                std::chrono::seconds(10)))
        << withFrame().toString() << " on " << area.toString();
    ASSERT_NE(window->getBounds(), area);

    window->getPeer()->setBounds(area, false);
    EXPECT_TRUE(test::PumpUntil([&] { return area.contains(withFrame()); }, std::chrono::seconds(10)))
        << withFrame().toString() << " on " << area.toString();
}

// The top left corner of an X window on the screen, in pixels, as the server has it, once
// the window has been mapped: {-1, -1} while it has not.
juce::Point<int> ServerPosition(Display* display, unsigned long window) {
    XSync(display, False);
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable)
        return {-1, -1};
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return {x, y};
}

// The about box, opened again and again over the window in several places, is centred on it
// on the screen itself, not only in the bounds JUCE keeps for it: a box mapped without its
// place reaching the window manager was put in the screen's top left corner.
TEST_F(MainWindowScaleTest, TheAboutBoxOpensCentredOnItsWindowOnTheScreenEveryTime) {
    Open({120, 80, 700, 600});
    int const scale = ScreenScale();
    for (juce::Point<int> const place : {juce::Point<int>(120, 80), juce::Point<int>(300, 150), juce::Point<int>(40, 60)}) {
        window->setTopLeftPosition(place);
        test::PumpFor(std::chrono::milliseconds(200));
        for (int attempt = 0; attempt < 4; ++attempt) {
            SCOPED_TRACE(place.toString() + " attempt " + std::to_string(attempt));
            bool checked = false;
            juce::MessageManager::callAsync([&] {
                auto* about = dynamic_cast<AboutComponent*>(juce::Component::getCurrentlyModalComponent());
                ASSERT_NE(about, nullptr);
                auto const native = reinterpret_cast<unsigned long>(about->getPeer()->getNativeHandle());
                juce::Point<int> const centred = juce::Rectangle<int>(AboutComponent::kWidth, AboutComponent::kHeight)
                                                     .withCentre(window->getScreenBounds().getCentre())
                                                     .getPosition();
                EXPECT_EQ(about->getScreenPosition(), centred);
                // The window manager has the box once it is mapped; give it time to move it.
                EXPECT_TRUE(test::PumpUntil([&] { return ServerPosition(xDisplay, native).x >= 0; }));
                test::PumpFor(std::chrono::milliseconds(300));
                EXPECT_EQ(ServerPosition(xDisplay, native), centred * scale);
                EXPECT_EQ(about->getScreenPosition(), centred);
                checked = true;
                about->exitModalState(0);
            });
            window->GetMenu().menuItemSelected(3, 2);
            EXPECT_TRUE(checked);
        }
    }
}

// What the server saw of JUCE's windows, from the root window's substructure: the sizes they
// were given while children of the root (before a window manager frames them), and those that
// reached the screen (mapped, or taken into a window manager's frame).
struct RootWatch {
    struct Configured {
        unsigned long window;
        int width;
        int height;
    };
    std::vector<Configured> configured;
    std::vector<unsigned long> shown;

    // Reads what the root window's substructure reported so far.
    void Read(Display* display) {
        XSync(display, False);
        while (XPending(display) > 0) {
            XEvent event{};
            XNextEvent(display, &event);
            if (event.type == ConfigureNotify && test::IsJuceXWindow(event.xconfigure.window))
                configured.push_back({event.xconfigure.window, event.xconfigure.width, event.xconfigure.height});
            else if (event.type == MapNotify && test::IsJuceXWindow(event.xmap.window))
                shown.push_back(event.xmap.window);
            else if (event.type == ReparentNotify && test::IsJuceXWindow(event.xreparent.window))
                shown.push_back(event.xreparent.window);
        }
    }
};

// Windows being built stay off the screen, and the windows shown as soon as they are built
// (the main one, the sampler's) reach the server at the bounds they are shown on alone: built
// on the desktop, each window was mapped at 128 x 128 in the screen's corner while JUCE made
// its X window anew (for the native title bar, for being resizable), and those two went to the
// window manager at the sizes they had meanwhile (the least, the minimum) before their own; an
// answer to one of those, read once the window was shown, could put it back to that size at
// its first paint, which a window manager busy on a loaded machine left time for.
TEST_F(MainWindowScaleTest, WindowsStayOffTheScreenUntilShownAndAreMadeAtTheirBounds) {
    Window const root = DefaultRootWindow(xDisplay);
    XSelectInput(xDisplay, root, SubstructureNotifyMask);
    RootWatch watch;
    watch.Read(xDisplay);
    watch.configured.clear();

    PreferencesWindow builtPreferences{app};
    DialogWindowSaveSession builtSaveDialog{app};
    WebWindow sampler("Vespane Sampler", false);
    window = std::make_unique<MainWindow>(app, *outputs, lock, inputs, "Vespane");
    window->RestoreBounds({100, 90, 700, 680});
    test::PumpFor(std::chrono::milliseconds(300));
    watch.Read(xDisplay);
    EXPECT_TRUE(watch.shown.empty()) << watch.shown.size() << " windows reached the screen before being shown";

    int const scale = ScreenScale();
    for (juce::DocumentWindow* shown : std::initializer_list<juce::DocumentWindow*>{window.get(), &sampler}) {
        SCOPED_TRACE(shown->getName());
        juce::Rectangle<int> const bounds = shown->getBounds();
        shown->setVisible(true);
        ASSERT_TRUE(test::PumpUntil([&] { return shown->isShowing(); }));
        auto const native = reinterpret_cast<unsigned long>(shown->getPeer()->getNativeHandle());
        ASSERT_TRUE(test::PumpUntil([&] {
            watch.Read(xDisplay);
            return std::find(watch.shown.begin(), watch.shown.end(), native) != watch.shown.end();
        }));
        for (RootWatch::Configured const& configured : watch.configured) {
            if (configured.window == native) {
                EXPECT_EQ(configured.width, bounds.getWidth() * scale);
                EXPECT_EQ(configured.height, bounds.getHeight() * scale);
            }
        }
        EXPECT_TRUE(test::PumpUntil([&] { return shown->getBounds() == bounds; })) << shown->getBounds().toString();
    }
}

// Thousands of rows laid out in a window, as the timeline's column of 5,000 channels is at
// every step of a resize: each row's move asks whether the window is showing, and so whether
// it is minimised, which the window knows without asking the server (a look at the server for
// each of them held the message thread for seconds at every step). What the window manager
// does to the window is still seen: minimised, and shown again.
TEST_F(MainWindowScaleTest, LayingOutThousandsOfRowsAsksTheServerNothingAndMinimisingIsSeen) {
    Open(AppConfig(app.folder.Child("Defaults.xml")).windowBounds);
    struct Column : juce::Component {
        Column() {
            for (auto& row : rows)
                addAndMakeVisible(row);
        }
        void resized() override {
            for (size_t i = 0; i < rows.size(); ++i)
                rows[i].setBounds(0, static_cast<int>(i) * 20, getWidth(), 20);
        }
        std::array<juce::Component, 5000> rows;
    };
    auto column = std::make_unique<Column>();
    window->getContentComponent()->addAndMakeVisible(*column);
    column->setBounds(0, 0, 300, 5000 * 20);
    ASSERT_TRUE(column->isShowing());

    unsigned long const before = test::JuceXRequestsSent();
    for (int width : {310, 320, 330})
        column->setSize(width, 5000 * 20);
    unsigned long const requests = test::JuceXRequestsSent() - before;
    EXPECT_LT(requests, 100u) << "requests to the X server for three layouts of 5,000 rows";
    ASSERT_EQ(column->rows[4999].getBounds(), juce::Rectangle<int>(0, 4999 * 20, 330, 20));

    // Without a window manager nothing minimises a window.
    if (std::getenv("KESH_WINDOW_MANAGER") == nullptr)
        return;
    juce::ComponentPeer& peer = *window->getPeer();
    ASSERT_FALSE(peer.isMinimised());
    ASSERT_NE(XIconifyWindow(xDisplay, NativeWindow(), DefaultScreen(xDisplay)), 0);
    XFlush(xDisplay);
    EXPECT_TRUE(test::PumpUntil([&] { return peer.isMinimised(); }));
    EXPECT_FALSE(column->rows[0].isShowing());
    XMapWindow(xDisplay, NativeWindow());
    XFlush(xDisplay);
    EXPECT_TRUE(test::PumpUntil([&] { return !peer.isMinimised(); }));
    EXPECT_TRUE(column->rows[0].isShowing());
}

// A storm of resizes from outside, as a window manager sends them while the user drags the
// corner of the window that shows a session (200, given time to arrive and be painted): the
// window ends laid out for the last size. JUCE's own requests to the server (a paint's
// completion, a look at the pointer) read every event the server sent before their answers
// into the connection's queue, which leaves nothing to read on the connection itself: here a
// look at the pointer, just after the last size reached the server, does so.
TEST_F(MainWindowScaleTest, AStormOfResizesEndsWithTheWindowLaidOutForTheLastSize) {
    Open(AppConfig(app.folder.Child("Defaults.xml")).windowBounds);
    window->ChangeView(MainWindow::View::Profiler);
    int const scale = ScreenScale();
    unsigned long const native = NativeWindow();
    for (int step = 0; step < 200; ++step) {
        XResizeWindow(xDisplay, native, static_cast<unsigned>((600 + step * 37 % 600) * scale),
                      static_cast<unsigned>((660 + step * 23 % 120) * scale));
        XFlush(xDisplay);
        test::PumpFor(std::chrono::milliseconds(10));
    }

    juce::Rectangle<int> const last(0, 0, 900 * scale, 700 * scale);
    XResizeWindow(xDisplay, native, static_cast<unsigned>(last.getWidth()), static_cast<unsigned>(last.getHeight()));
    XFlush(xDisplay);
    // The message loop does not run meanwhile: the server (and the window manager, which
    // sends its own word of the size) gets there on its own.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (PixelSize(xDisplay, native) != last && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(PixelSize(xDisplay, native), last);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    juce::Desktop::getMousePosition();

    EXPECT_TRUE(test::PumpUntil([&] { return window->getLocalBounds() * scale == last; }, std::chrono::seconds(20)))
        << window->getLocalBounds().toString() << " for " << last.toString() << " pixels";
    EXPECT_EQ(window->getContentComponent()->getRight(), window->getWidth());
    EXPECT_EQ(window->getContentComponent()->getBottom(), window->getHeight());
}

}  // namespace
}  // namespace kesh
