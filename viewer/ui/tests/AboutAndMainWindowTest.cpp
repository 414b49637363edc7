#include "viewer/ui/MainWindow.h"

#include "viewer/ui/AboutComponent.h"
#include "viewer/ui/DialogWindowSaveSession.h"
#include "viewer/ui/PreferencesWindow.h"
#include "viewer/ui/tests/TestApplication.h"

#include "viewer/views/Input/InputEvent.h"

#include "kesh-core/tests/LogCapture.h"
#include "kesh-gfx/kesh-vkll/Device/tests/VulkanTestPresentation.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeDisplay.h"

#include "tests/support/GuiTest.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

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

    test::LogCapture log;
    menu.menuItemSelected(1, 2);
    ASSERT_FALSE(log.texts.empty());
    EXPECT_TRUE(log.texts.back().ends_with("Failed opening documentation website."));
    menu.menuItemSelected(2, 0);
    EXPECT_EQ(app.quitRequests, 1);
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

TEST_F(MainWindowTest, RestoreBoundsClampsToTheUserAreaKeepingTheCorner) {
    juce::Rectangle<int> const user = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea;
    struct Case {
        juce::Rectangle<int> stored;
        juce::Rectangle<int> expected;
    };
    Case const cases[] = {
        {{200, 100, 700, 650}, {200, 100, 700, 650}},
        {{user.getRight() - 300, 150, 700, 650}, {user.getRight() - 700, 150, 700, 650}},
        {{-50, -20, 700, 650}, {user.getX(), user.getY(), 700, 650}},
        {{100, 50, user.getWidth() + 500, user.getHeight() + 300}, user},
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
    EXPECT_EQ(Window().getContentComponent(), &Window().GetSourceSelectionView());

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
    EXPECT_EQ(Window().getContentComponent(), &Window().GetSourceSelectionView());
    EXPECT_TRUE(Window().GetSourceSelectionView().GetDataSources().empty());
    Window().ChangeView(MainWindow::View::Profiler);
    EXPECT_EQ(Window().getContentComponent(), &profiler);
    EXPECT_FALSE(Window().keyPressed(juce::KeyPress('a')));
}

// The about box runs its own modal loop: the checks run from inside it.
TEST_F(MainWindowTest, AboutBoxIsModalCentredAndClosesOnEscapeOrAnyClick) {
    Window().setBounds(100, 100, 800, 600);
    bool checked = false;
    juce::MessageManager::callAsync([&] {
        auto* about = dynamic_cast<AboutComponent*>(juce::Component::getCurrentlyModalComponent());
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(about->getName(), "aboutComponent");
        EXPECT_EQ(about->getScreenBounds(), juce::Rectangle<int>(375, 255, 250, 290));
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
