#include "viewer/ui/MainWindow.h"

#include "viewer/ui/AboutComponent.h"
#include "viewer/ui/DialogWindowSaveSession.h"
#include "viewer/ui/PreferencesWindow.h"
#include "viewer/ui/tests/TestApplication.h"

#include "kesh-core/tests/LogCapture.h"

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

class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest() {
        app.preferences = &preferences;
        app.saveDialog = &saveDialog;
    }

    // The session menu's three items: Save, Disconnect, Close.
    std::map<int, bool> SessionItems() { return EnabledItems(window.GetMenu().getMenuForIndex(1, "Session")); }

    test::TestApplication app;
    PreferencesWindow preferences{app};
    DialogWindowSaveSession saveDialog{app};
    MainWindow window{app, "Vespane"};
};

TEST_F(MainWindowTest, SessionItemsFollowTheFlagsAndPostTheirEvents) {
    Menu& menu = window.GetMenu();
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
    window.GetSourceSelectionView().GetSamplerButton().triggerClick();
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
    window.setBounds(100, 100, 800, 600);
    Menu& menu = window.GetMenu();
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
        window.RestoreBounds(c.stored);
        EXPECT_EQ(window.getBounds(), c.expected);
    }
    EXPECT_FLOAT_EQ(window.displayScale.load(), 1.0f);
}

TEST_F(MainWindowTest, ViewsSwapAndTheProfilerViewIsResetOnEachSession) {
    int resets = 0;
    auto view = std::make_unique<juce::Component>();
    juce::Component* const shown = view.get();
    window.SetProfilerView(std::move(view), [&] { ++resets; });
    EXPECT_EQ(window.getContentComponent(), &window.GetSourceSelectionView());

    window.ChangeView(MainWindow::View::Profiler);
    EXPECT_EQ(window.getContentComponent(), shown);
    EXPECT_EQ(resets, 1);
    window.GetSourceSelectionView().SetDataSources(
        {AvailableDataSource(AvailableDataSource::Kind::SavedTrace, app.folder.Child("a.vtr"))});
    window.ChangeView(MainWindow::View::SourceSelection);
    EXPECT_EQ(window.getContentComponent(), &window.GetSourceSelectionView());
    EXPECT_TRUE(window.GetSourceSelectionView().GetDataSources().empty());
    window.ChangeView(MainWindow::View::Profiler);
    EXPECT_EQ(resets, 2);
    EXPECT_FALSE(window.keyPressed(juce::KeyPress('a')));
}

// The about box runs its own modal loop: the checks run from inside it.
TEST_F(MainWindowTest, AboutBoxIsModalCentredAndClosesOnEscapeOrAnyClick) {
    window.setBounds(100, 100, 800, 600);
    bool checked = false;
    juce::MessageManager::callAsync([&] {
        auto* about = dynamic_cast<AboutComponent*>(juce::Component::getCurrentlyModalComponent());
        ASSERT_NE(about, nullptr);
        EXPECT_EQ(about->getName(), "aboutComponent");
        EXPECT_EQ(about->getScreenBounds(), juce::Rectangle<int>(375, 255, 250, 290));
        // Closing the main window under the box does nothing.
        window.closeButtonPressed();
        EXPECT_EQ(app.quitRequests, 0);
        EXPECT_FALSE(about->keyPressed(juce::KeyPress('a')));
        EXPECT_FALSE(about->keyPressed(juce::KeyPress(juce::KeyPress::returnKey)));
        EXPECT_EQ(juce::Component::getCurrentlyModalComponent(), about);
        checked = true;
        EXPECT_TRUE(about->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    });
    window.GetMenu().menuItemSelected(3, 2);
    EXPECT_TRUE(checked);
    EXPECT_EQ(juce::Component::getCurrentlyModalComponent(), nullptr);

    // A click on the main window, outside the box, closes it as well: pressed through the
    // window's peer, as the windowing system delivers it.
    juce::MessageManager::callAsync([this] {
        juce::ComponentPeer* peer = window.getPeer();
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
    window.GetMenu().menuItemSelected(3, 2);
    EXPECT_FALSE(watchdog.fired);
    EXPECT_EQ(juce::Component::getCurrentlyModalComponent(), nullptr);
    window.closeButtonPressed();
    EXPECT_EQ(app.quitRequests, 1);
}

}  // namespace
}  // namespace kesh
