#include "viewer/ui/MainWindow.h"

#include "viewer/ui/AboutComponent.h"
#include "viewer/ui/DialogWindowSaveSession.h"
#include "viewer/ui/PreferencesWindow.h"
#include "viewer/ui/ProfilerView.h"
#include "viewer/ui/SourceSelectionView.h"
#include "viewer/ui/WindowStyle.h"
#include "viewer/ui/tests/RecordingOpener.h"
#include "viewer/ui/tests/TestApplication.h"

#include "viewer/views/Input/InputEvent.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-core/tests/ScopedEnvironment.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestPresentation.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeDisplay.h"

#include "tests/support/GuiTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kesh {
namespace {

// Item id to enabled state of one menu.
std::map<int, bool> EnabledItems(juce::PopupMenu const& menu) {
    std::map<int, bool> items;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();) {
        if (!it.getItem().isSeparator)
            items[it.getItem().itemID] = it.getItem().isEnabled;
    }
    return items;
}

// The render thread's graphics lock; nothing draws here.
class IdleLock : public VulkanView::PriorityLock {
public:
    void LockGraphics() override {}
    void UnlockGraphics() override {}
};

// The main window with its profiler view on a presenting lavapipe device.
class MainWindowTest : public test::PresentationTest {
protected:
    void SetUp() override {
        PresentationTest::SetUp();
        if (HasFatalFailure())
            return;
        app.preferences = &preferences;
        app.saveDialog = &saveDialog;
        outputs = std::make_unique<GfxOutputManager>(*device);
        outputs->RegisterOutputType(std::make_unique<GfxOutputTypeDisplay>());
        mainWindow = std::make_unique<MainWindow>(app, *outputs, lock, inputs, "Vespane");
        mainWindow->setVisible(true);
    }
    void TearDown() override {
        mainWindow.reset();
        outputs.reset();
        PresentationTest::TearDown();
    }

    MainWindow& Window() { return *mainWindow; }
    // The session menu's three items: Save, Disconnect, Close.
    std::map<int, bool> SessionItems() { return EnabledItems(Window().GetMenu().getMenuForIndex(1, "Session")); }

    test::TestApplication app;
    PreferencesWindow preferences{app};
    DialogWindowSaveSession saveDialog{app};
    IdleLock lock;
    InputEventQueue inputs;
    std::unique_ptr<GfxOutputManager> outputs;
    std::unique_ptr<MainWindow> mainWindow;
};

TEST_F(MainWindowTest, SessionItemsFollowTheFlagsAndPostTheirEvents) {
    Menu& menu = Window().GetMenu();
    EXPECT_EQ(menu.getMenuBarNames(), juce::StringArray({"Vespane", "Session", "Help"}));
    EXPECT_EQ(EnabledItems(menu.getMenuForIndex(0, "Vespane")), (std::map<int, bool>{{1, true}, {2, true}}));
    EXPECT_EQ(EnabledItems(menu.getMenuForIndex(2, "Help")), (std::map<int, bool>{{1, true}, {2, true}, {3, true}}));
    EXPECT_EQ(menu.getMenuForIndex(3, "").getNumItems(), 0);

    struct Case {
        char const* what;
        bool open, live, connected, savable;
        std::map<int, bool> items;
    };
    Case const cases[] = {
        {"no session", false, false, false, true, {{1, false}, {2, false}, {3, false}}},
        {"live session", true, true, true, true, {{1, true}, {2, true}, {3, true}}},
        {"after Disconnect", true, true, false, true, {{1, true}, {2, false}, {3, true}}},
        {"saved trace", true, false, false, false, {{1, false}, {2, false}, {3, true}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        menu.sessionOpen = c.open;
        menu.sessionLive = c.live;
        menu.sessionConnected = c.connected;
        menu.sessionSavable = c.savable;
        EXPECT_EQ(SessionItems(), c.items);
    }

    menu.menuItemSelected(2, 1);
    menu.menuItemSelected(3, 1);
    EXPECT_EQ(app.sink.EventsOfType<Menu::DisconnectSession>().size(), 1u);
    EXPECT_EQ(app.sink.EventsOfType<Menu::CloseSession>().size(), 1u);
    EXPECT_EQ(app.sink.GetEvents().size(), 2u);

    // The window hands on what its panels post.
    Window().GetSourceSelectionView().GetSamplerButton().triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return app.sink.GetEvents().size() == 3; }));
    EXPECT_EQ(app.sink.EventsOfType<SourceSelectionView::LaunchSampler>().size(), 1u);

    menu.menuItemSelected(2, 0);
    EXPECT_EQ(app.quitRequests, 1);
}

// The project's README, shipped beside the program as a local page, goes to the desktop's
// opener as one argument, and the menu does not wait for it.
TEST_F(MainWindowTest, DocumentationOpensTheShippedPageWithTheDesktopsOpener) {
    File const page =
        File::GetSpecialLocation(SpecialFileLocation::BundleResources).GetChildFile("Documentation/README.html");
    std::optional<std::vector<uint8_t>> const bytes = page.ReadAsBinary();
    ASSERT_TRUE(bytes);
    std::string const text(bytes->begin(), bytes->end());
    EXPECT_NE(text.find("Vespane is a real-time profiler."), std::string::npos);
    EXPECT_NE(text.find("&lt;module&gt;"), std::string::npos);

    // The opener stays a while after it recorded its arguments: the menu returns at once.
    {
        test::RecordingOpener const opener(app.folder);
        auto const before = std::chrono::steady_clock::now();
        Window().GetMenu().menuItemSelected(1, 2);
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
        EXPECT_EQ(opener.WaitForArguments(), (std::vector<std::string>{"1", page.GetPath().GetStdString()}));
    }

    // Without an opener the menu says so in one line of its own.
    test::LogCapture log;
    {
        test::ScopedEnvironment const noOpener("PATH", app.folder.GetFolder().GetPath().GetCString());
        Window().GetMenu().menuItemSelected(1, 2);
    }
    ASSERT_FALSE(log.texts.empty());
    EXPECT_TRUE(log.texts.back().ends_with("Failed opening documentation website.")) << log.texts.back();
}

TEST_F(MainWindowTest, DialogsOpenCentredOverTheWindow) {
    Window().setBounds(100, 100, 800, 600);
    Menu& menu = Window().GetMenu();
    menu.sessionConnected = true;
    menu.menuItemSelected(1, 1);
    ASSERT_TRUE(saveDialog.isVisible());
    EXPECT_EQ(saveDialog.getBounds(), juce::Rectangle<int>(300, 319, 400, 163));
    EXPECT_TRUE(saveDialog.GetContent().sessionConnected);
    EXPECT_TRUE(saveDialog.GetContent().GetMessageLabel().getText().contains("Session will disconnect prior to saving."));

    menu.menuItemSelected(1, 0);
    ASSERT_TRUE(preferences.isVisible());
    EXPECT_EQ(preferences.getBounds(), juce::Rectangle<int>(220, 210, 560, 380));
    // Shown again with the page the user left it on, where it was.
    preferences.GetContent().selectedRowsChanged(1);
    preferences.setTopLeftPosition(10, 10);
    preferences.closeButtonPressed();
    menu.menuItemSelected(1, 0);
    EXPECT_EQ(preferences.getBounds(), juce::Rectangle<int>(220, 210, 560, 380));
    menu.menuItemSelected(1, 0);
    EXPECT_EQ(preferences.getBounds(), juce::Rectangle<int>(220, 210, 560, 380));
    EXPECT_EQ(preferences.GetContent().GetTitle().getText(), "Network Preferences");
}

TEST_F(MainWindowTest, RestoreBoundsClampsToTheMinimumAndTheUserAreaKeepingTheCorner) {
    juce::Rectangle<int> const user = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    struct Case {
        juce::Rectangle<int> stored;
        juce::Rectangle<int> expected;
    };
    Case const cases[] = {
        {{200, 100, 700, 680}, {200, 100, 700, 680}},
        {{user.getRight() - 300, 100, 700, 680}, {user.getRight() - 700, 100, 700, 680}},
        {{-50, -20, 700, 680}, {user.getX(), user.getY(), 700, 680}},
        {{100, 50, user.getWidth() + 500, user.getHeight() + 300}, user},
        // Below the minimum size, 0 x 0 too: the minimum, on the user area.
        {{0, 0, 0, 0}, {user.getX(), user.getY(), MainWindow::kMinimumWidth, MainWindow::kMinimumHeight}},
        {{300, 100, 1, 1}, {300, 100, MainWindow::kMinimumWidth, MainWindow::kMinimumHeight}},
        {{user.getRight() - 100, 40, 500, 0},
         {user.getRight() - MainWindow::kMinimumWidth, 40, MainWindow::kMinimumWidth, MainWindow::kMinimumHeight}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.stored.toString());
        Window().RestoreBounds(c.stored);
        EXPECT_EQ(Window().getBounds(), c.expected);
    }
    EXPECT_FLOAT_EQ(Window().displayScale.load(), 1.0f);
}

TEST_F(MainWindowTest, ViewsSwapAndTheProfilerViewIsResetOnEachSession) {
    ProfilerView& profiler = Window().GetProfilerView();
    EXPECT_EQ(Window().GetView(), MainWindow::View::SourceSelection);

    // A session left on the hot path: the next one starts on the timeline.
    profiler.tabBar.setCurrentTabIndex(1);
    Window().ChangeView(MainWindow::View::Profiler);
    EXPECT_EQ(Window().getContentComponent(), &profiler);
    EXPECT_EQ(profiler.tabBar.getCurrentTabIndex(), 0);
    // The panels inside post to the window, which hands on to the application.
    app.sink.Clear();
    EXPECT_TRUE(profiler.keyPressed(juce::KeyPress('2', juce::ModifierKeys(), '2')));
    EXPECT_EQ(app.sink.GetActions().size(), 1u);
    Window().GetSourceSelectionView().SetDataSources(
        {AvailableDataSource(AvailableDataSource::Kind::SavedTrace, app.folder.Child("a.vtr"))});
    Window().ChangeView(MainWindow::View::SourceSelection);
    EXPECT_EQ(Window().GetView(), MainWindow::View::SourceSelection);
    EXPECT_TRUE(Window().GetSourceSelectionView().GetDataSources().empty());
    Window().ChangeView(MainWindow::View::Profiler);
    EXPECT_EQ(Window().getContentComponent(), &profiler);
    EXPECT_FALSE(Window().keyPressed(juce::KeyPress('a')));
}

// Closing a window in a session lays nothing out again: with tens of thousands of channels
// in the picker, one more layout of it took seconds at quit (a row each, each asking the
// X server whether the window is minimised).
TEST_F(MainWindowTest, ClosingTheWindowLaysOutNoPanelOfTheSessionAgain) {
    ProfilerView& profiler = Window().GetProfilerView();
    ActivityChannelList channels;
    for (uint16_t id = 1; id <= 300; ++id)
        channels.Insert({id, "Channel " + juce::String(id), juce::Colour(0xFFFFFFFF)});
    profiler.availableMetrics.SetActivityChannels(channels);
    Window().ChangeView(MainWindow::View::Profiler);
    Window().setVisible(true);

    struct LayoutCounter : juce::ComponentListener {
        int layouts = 0;
        void componentMovedOrResized(juce::Component&, bool, bool) override { ++layouts; }
        void componentBeingDeleted(juce::Component& component) override { component.removeComponentListener(this); }
    } counter;
    juce::ListBox& picker = profiler.availableMetrics.GetChannelsFolder().content;
    for (juce::Component* panel : {static_cast<juce::Component*>(&profiler), static_cast<juce::Component*>(&picker)})
        panel->addComponentListener(&counter);
    mainWindow.reset();
    EXPECT_EQ(counter.layouts, 0);
}

// Whether each of the rectangles is non-empty, lies inside `area` and overlaps none of the
// others; the names of those that fail.
std::vector<std::string> Crowded(std::vector<std::pair<char const*, juce::Rectangle<int>>> const& parts,
                                 juce::Rectangle<int> const& area) {
    std::vector<std::string> failures;
    for (size_t i = 0; i < parts.size(); ++i) {
        auto const& [name, bounds] = parts[i];
        if (bounds.isEmpty() || !area.contains(bounds))
            failures.push_back(std::string(name) + " " + bounds.toString().toStdString() + " not whole in " +
                               area.toString().toStdString());
        for (size_t j = i + 1; j < parts.size(); ++j) {
            if (bounds.intersects(parts[j].second))
                failures.push_back(std::string(name) + " overlaps " + parts[j].first);
        }
    }
    return failures;
}

// At its smallest the window shows every control whole and apart: on the start screen the
// list, its three buttons and "GO!", in a session the side columns, the tabs, the drawing
// area, the bottom table and every control of the toolbar. A window manager may leave the
// window smaller than its minimum by the size of its frame (JUCE hands it the minimum less
// the frame), so the layouts hold 30 points below the minimum too.
TEST_F(MainWindowTest, AtTheSmallestSizeEveryControlShowsWholeAndApart) {
    Window().RestoreBounds({100, 50, 1, 1});
    ASSERT_EQ(Window().getWidth(), MainWindow::kMinimumWidth);
    ASSERT_EQ(Window().getHeight(), MainWindow::kMinimumHeight);
    SourceSelectionView& start = Window().GetSourceSelectionView();
    start.SetDataSources({AvailableDataSource(AvailableDataSource::Kind::SavedTrace, app.folder.Child("a.vtr"))});
    ProfilerView& view = Window().GetProfilerView();
    for (int less : {0, 30}) {
        SCOPED_TRACE(less);
        Window().setSize(MainWindow::kMinimumWidth - less, MainWindow::kMinimumHeight - less);
        Window().ChangeView(MainWindow::View::SourceSelection);
        start.SetDataSources({AvailableDataSource(AvailableDataSource::Kind::SavedTrace, app.folder.Child("a.vtr"))});
        EXPECT_EQ(Crowded({{"list", start.GetTree().getBounds()},
                           {"sampler", start.GetSamplerButton().getBounds()},
                           {"import", start.GetImportButton().getBounds()},
                           {"example", start.GetExampleButton().getBounds()},
                           {"GO!", start.GetGoButton().getBounds()}},
                          start.getLocalBounds()),
                  std::vector<std::string>());

        Window().ChangeView(MainWindow::View::Profiler);
        // The tabs stand on the drawing area's top edge by a point, as everywhere.
        EXPECT_FALSE(view.tabBar.getBounds().isEmpty());
        EXPECT_EQ(Crowded({{"status", view.connectionStatus.getBounds()},
                           {"active metrics", view.activeMetrics.getBounds()},
                           {"timeline", view.timeline.getBounds()},
                           {"bottom table", view.timelineSelection.getBounds()},
                           {"channel picker", view.availableMetrics.getBounds()}},
                          view.getLocalBounds()),
                  std::vector<std::string>());
        EXPECT_TRUE(view.availableMetrics.isVisible());
        EXPECT_TRUE(view.timelineSelection.isVisible());
        ComponentToolbar& toolbar = view.timeline.GetToolbar();
        std::vector<std::pair<char const*, juce::Rectangle<int>>> controls;
        char const* const tools[] = {"select", "pan", "zoom", "measure"};
        juce::Point<int> const stack = toolbar.GetStack().getPosition();
        for (int tool = 0; tool < 4; ++tool)
            controls.emplace_back(tools[tool], toolbar.GetToolButton(tool).getBounds() + stack);
        controls.emplace_back("flows", toolbar.GetFlowsButton().getBounds() + stack);
        controls.emplace_back("markers", toolbar.GetMarkersButton().getBounds() + stack);
        controls.emplace_back("pause", toolbar.GetPauseButton().getBounds());
        controls.emplace_back("zoom presets", toolbar.GetZoomSelector().getBounds());
        EXPECT_EQ(Crowded(controls, toolbar.getLocalBounds()), std::vector<std::string>());
        // The tools and switches show only inside their stack.
        controls.resize(6);
        for (auto& control : controls)
            control.second -= stack;
        EXPECT_EQ(Crowded(controls, toolbar.GetStack().getLocalBounds()), std::vector<std::string>());
        EXPECT_TRUE(view.timeline.getLocalBounds().contains(toolbar.getBounds()));
    }
}

// The rows of [top, bottom) of the image that hold ink (a pixel away from the background)
// between the columns, as runs of [first, last] rows.
std::vector<std::pair<int, int>> InkBands(juce::Image const& image, int top, int bottom, int left, int right,
                                          juce::Colour background) {
    std::vector<std::pair<int, int>> bands;
    for (int y = top; y < bottom; ++y) {
        bool ink = false;
        for (int x = left; x < right && !ink; ++x) {
            juce::Colour const pixel = image.getPixelAt(x, y);
            ink = std::abs(pixel.getRed() - background.getRed()) + std::abs(pixel.getGreen() - background.getGreen()) +
                      std::abs(pixel.getBlue() - background.getBlue()) >
                  60;
        }
        if (!ink)
            continue;
        if (!bands.empty() && bands.back().second == y - 1)
            bands.back().second = y;
        else
            bands.emplace_back(y, y);
    }
    return bands;
}

std::string BandText(std::vector<std::pair<int, int>> const& bands) {
    std::string text = "rows";
    for (auto const& [first, last] : bands)
        text += " " + std::to_string(first) + "-" + std::to_string(last);
    return text;
}

// Every line of the box shows whole, inside its outline, at scale 1 and 2: the two lines of
// the name and address, the names of the third-party parts, and the two of the notice of rights.
TEST(AboutComponentTest, EveryLineShowsInsideTheOutlineAtScaleOneAndTwo) {
    // The theme's icon is drawn: its drawables go before JUCE's leak check.
    struct ReleaseDrawables {
        ~ReleaseDrawables() { UITheme::Instance().ReleaseDrawables(); }
    } const release;
    int const width = AboutComponent::kWidth;
    int const height = AboutComponent::kHeight;
    AboutComponent about;
    about.setBounds(0, 0, width, height);
    juce::Colour const background = LayerColour(0);
    for (int const scale : {1, 2}) {
        SCOPED_TRACE(scale);
        juce::Image const image =
            about.createComponentSnapshot(about.getLocalBounds(), true, static_cast<float>(scale));
        ASSERT_EQ(image.getHeight(), height * scale);
        int const inside = 2 * scale;  // the outline's thickness
        int const right = width * scale - inside;
        int const bottom = height * scale - inside;
        // Below the icon to the build number: the name with its version, and the address.
        std::vector<std::pair<int, int>> const title =
            InkBands(image, 118 * scale, 170 * scale, inside, right, background);
        EXPECT_EQ(title.size(), 2u) << BandText(title);
        // Below the licence line: the parts' names, wrapped over several lines.
        std::vector<std::pair<int, int>> const parts = InkBands(image, 222 * scale, 318 * scale, inside, right, background);
        EXPECT_GE(parts.size(), 5u) << BandText(parts);
        // Below the names to the outline: the notice's two lines, clear of the outline.
        std::vector<std::pair<int, int>> const notice = InkBands(image, 318 * scale, bottom, inside, right, background);
        ASSERT_EQ(notice.size(), 2u) << BandText(notice);
        EXPECT_LE(notice.back().second, bottom - 3 * scale);
        // No line runs into the outline at the sides.
        EXPECT_TRUE(InkBands(image, 118 * scale, bottom, inside, inside + 2 * scale, background).empty());
        EXPECT_TRUE(InkBands(image, 118 * scale, bottom, right - 2 * scale, right, background).empty());
    }
}

// The about box runs its own modal loop: the checks run from inside it.
TEST_F(MainWindowTest, AboutBoxIsModalCentredAndClosesOnEscapeOrAnyClick) {
    Window().setBounds(100, 100, 800, 600);
    bool checked = false;
    juce::MessageManager::callAsync([&] {
        auto* about = dynamic_cast<AboutComponent*>(juce::Component::getCurrentlyModalComponent());
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(about->getName(), "aboutComponent");
        EXPECT_EQ(about->getScreenBounds(), juce::Rectangle<int>(375, 205, 250, 390));
        // Closing the main window under the box does nothing.
        Window().closeButtonPressed();
        EXPECT_EQ(app.quitRequests, 0);
        EXPECT_FALSE(about->keyPressed(juce::KeyPress('a')));
        EXPECT_FALSE(about->keyPressed(juce::KeyPress(juce::KeyPress::returnKey)));
        EXPECT_EQ(juce::Component::getCurrentlyModalComponent(), about);
        checked = true;
        EXPECT_TRUE(about->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    });
    Window().GetMenu().menuItemSelected(3, 2);
    EXPECT_TRUE(checked);
    EXPECT_EQ(juce::Component::getCurrentlyModalComponent(), nullptr);

    // A click on the main window, outside the box, closes it as well: pressed through the
    // window's peer, as the windowing system delivers it.
    juce::MessageManager::callAsync([this] {
        juce::ComponentPeer* peer = Window().getPeer();
        ASSERT_NE(peer, nullptr);
        auto const time = juce::Time::getMillisecondCounter();
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, {50.0f, 50.0f},
                               juce::ModifierKeys::leftButtonModifier, juce::MouseInputSource::defaultPressure,
                               juce::MouseInputSource::defaultOrientation, time);
        peer->handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse, {50.0f, 50.0f}, juce::ModifierKeys(),
                               juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                               time + 1);
    });
    // Should the click not close the box, the test fails rather than waits for ever.
    struct Watchdog : juce::Timer {
        void timerCallback() override {
            stopTimer();
            if (auto* about = dynamic_cast<AboutComponent*>(juce::Component::getCurrentlyModalComponent())) {
                fired = true;
                about->exitModalState(0);
            }
        }
        bool fired = false;
    } watchdog;
    watchdog.startTimer(10000);
    Window().GetMenu().menuItemSelected(3, 2);
    EXPECT_FALSE(watchdog.fired);
    EXPECT_EQ(juce::Component::getCurrentlyModalComponent(), nullptr);
    Window().closeButtonPressed();
    EXPECT_EQ(app.quitRequests, 1);
}

}  // namespace
}  // namespace kesh
