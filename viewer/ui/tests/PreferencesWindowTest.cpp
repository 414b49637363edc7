/*
 * Drives the preferences window without showing it to a user: pages are switched, toggles clicked
 * and folders chosen in code, and the effect is read back from the configuration object, its saved
 * file, the recorded events and the updater. The network page gets its adapters from a made-up
 * interface list, so the results do not depend on the machine. Button clicks arrive through the
 * message loop and have to be pumped for, whereas direct callbacks and synchronous notifications
 * have taken effect when they return.
 */
#include "viewer/ui/PreferencesWindow.h"

#include "viewer/ui/tests/TestApplication.h"

#include "kesh-network/tests/InterfaceList.h"

#include "tests/support/GuiTest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kesh {
namespace {

constexpr unsigned int kActive = IFF_UP | IFF_RUNNING;

// Reads the saved file, not the settings in memory, so a match proves that the change was written.
// A file that can't be read counts as empty text.
std::string ConfigText(test::TestApplication const& app) {
    return app.config.file.ReadAsString().value_or(String()).GetStdString();
}

class PreferencesWindowTest : public ::testing::Test {
protected:
    PreferencesWindowTest() { interfaces.Add("eth9", kActive, "192.168.1.20", "255.255.255.0"); }

    // The window over the adapters in `interfaces`, listed as the first refresh lists them.
    std::unique_ptr<PreferencesWindow> OpenWindow() {
        auto window = std::make_unique<PreferencesWindow>(app);
        app.preferences = window.get();
        ComponentNetworkPreferences& network = window->GetContent().GetNetworkPage();
        // The page keeps a lambda that uses the fixture's `interfaces`, so the window must go
        // before the fixture does; as a local of the test body it does. The source is replaced
        // before the refresh below, which is called directly instead of waiting for the timer.
        network.enumerateAdapters = [this] { return NetworkAdapter::FromInterfaceList(interfaces.Get(), false); };
        network.timerCallback();
        return window;
    }

    std::vector<std::string> AdapterNames(ComponentNetworkPreferences& page) {
        std::vector<std::string> names;
        for (juce::ToggleButton* toggle : page.GetAdapterToggles())
            names.push_back(toggle->getName().toStdString());
        return names;
    }

    test::TestApplication app;
    test::InterfaceList interfaces;
};

TEST_F(PreferencesWindowTest, OpensOnTheGeneralPageAndSwitchesPages) {
    std::unique_ptr<PreferencesWindow> window = OpenWindow();
    ComponentMainPreferences& content = window->GetContent();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->getName(), "Preferences");
    // The page bounds checked below follow from this size: 160 + 12 = 172 and 42 + 24 = 66 for the
    // corner, 560 - 172 - 12 = 376 and 380 - 66 - 24 = 290 for the size.
    EXPECT_EQ(window->getWidth(), 560);
    EXPECT_EQ(window->getHeight(), 380);
    EXPECT_EQ(content.GetTitle().getText(), "General Preferences");
    EXPECT_EQ(content.GetPageList().getSelectedRow(), 0);
    EXPECT_TRUE(content.GetGeneralPage().isVisible());
    EXPECT_FALSE(content.GetNetworkPage().isVisible());
    EXPECT_FALSE(content.GetFeedbackPage().isVisible());
    // The pages' area: right of the 160-wide list, below the 42-high header.
    EXPECT_EQ(content.GetGeneralPage().getBounds(), juce::Rectangle<int>(172, 66, 376, 290));

    struct Case {
        int row;
        char const* title;
        juce::Component* page;
    };
    // The order matters: -1 comes right after row 2, so "Feedback" has to stay in place, and the
    // last case shows that the first page can be reached again.
    Case const cases[] = {{1, "Network Preferences", &content.GetNetworkPage()},
                          {2, "Feedback", &content.GetFeedbackPage()},
                          {-1, "Feedback", &content.GetFeedbackPage()},  // no selection changes nothing
                          {0, "General Preferences", &content.GetGeneralPage()}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.row);
        content.selectedRowsChanged(c.row);
        EXPECT_EQ(content.GetTitle().getText(), c.title);
        EXPECT_TRUE(c.page->isVisible());
    }

    // Closing hides the window, Escape as well; it is never destroyed.
    window->setVisible(true);
    window->closeButtonPressed();
    EXPECT_FALSE(window->isVisible());
    window->setVisible(true);
    // True reports the key as handled. The window was shown again first, so that Escape has
    // something to hide.
    EXPECT_TRUE(window->escapeKeyPressed());
    EXPECT_FALSE(window->isVisible());
}

TEST_F(PreferencesWindowTest, AdapterTogglesWriteTheIgnoredListAndAnnounceEachChange) {
    interfaces.Add("wlan0", kActive, "10.1.0.5", "255.255.0.0");
    // Set before the window is opened, so that the page starts with networking off.
    app.config.networkingEnabled = false;
    std::unique_ptr<PreferencesWindow> window = OpenWindow();
    ComponentNetworkPreferences& page = window->GetContent().GetNetworkPage();
    EXPECT_EQ(AdapterNames(page), (std::vector<std::string>{"eth9", "wlan0"}));
    EXPECT_FALSE(page.GetNetworkingToggle().getToggleState());
    for (juce::ToggleButton* toggle : page.GetAdapterToggles()) {
        // Disabled but still ticked: switching networking off does not mark an adapter as ignored.
        EXPECT_FALSE(toggle->isEnabled());
        EXPECT_TRUE(toggle->getToggleState());
    }

    // Networking on: saved, announced, and the rebuilt toggles take input.
    page.GetNetworkingToggle().triggerClick();
    // The events are not cleared in this test, so the expected count rises by one with each click:
    // 1, 2, 3.
    ASSERT_TRUE(test::PumpUntil([&] { return app.sink.GetEvents().size() == 1; }));
    EXPECT_TRUE(app.config.networkingEnabled);
    EXPECT_NE(ConfigText(app).find("networkingEnabled=\"true\""), std::string::npos);
    for (juce::ToggleButton* toggle : page.GetAdapterToggles())
        EXPECT_TRUE(toggle->isEnabled());

    // "eth9" off, then on again: in the file at once, one announcement each.
    juce::ToggleButton* eth9 = page.GetAdapterToggles()[0];
    eth9->triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return app.sink.GetEvents().size() == 2; }));
    EXPECT_NE(ConfigText(app).find("<IgnoredAdapter id=\"eth9\"/>"), std::string::npos);
    eth9->triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return app.sink.GetEvents().size() == 3; }));
    // Switching the adapter on again removes its element from the file altogether.
    EXPECT_EQ(ConfigText(app).find("IgnoredAdapter"), std::string::npos);
    // With three events in total, this also shows that nothing but preference changes was
    // announced.
    EXPECT_EQ(app.sink.EventsOfType<PreferencesWindow::PreferencesChanged>().size(), 3u);

    // A refresh keeps existing toggles, drops vanished adapters and adds new ones, off when
    // they are ignored.
    app.config.SetAdapterIgnored("eth5", true);
    // The address is remembered to show that the refresh keeps this very button instead of making
    // an equal one. "eth5" was ignored before any adapter of that name was listed.
    juce::ToggleButton* const kept = page.GetAdapterToggles()[0];
    test::InterfaceList next;
    next.Add("eth9", kActive, "192.168.1.20", "255.255.255.0");
    next.Add("eth5", kActive, "10.2.0.1", "255.255.0.0");
    next.Add("usb0", kActive, "10.3.0.1", "255.255.0.0");
    page.enumerateAdapters = [&next] { return NetworkAdapter::FromInterfaceList(next.Get(), false); };
    page.timerCallback();
    // "wlan0" is gone, and the rest follow the order of the interface list, not the alphabet.
    EXPECT_EQ(AdapterNames(page), (std::vector<std::string>{"eth9", "eth5", "usb0"}));
    EXPECT_EQ(page.GetAdapterToggles()[0], kept);
    EXPECT_FALSE(page.GetAdapterToggles()[1]->getToggleState());
    EXPECT_TRUE(page.GetAdapterToggles()[2]->getToggleState());
}

TEST_F(PreferencesWindowTest, GeneralPageStoresItsSettingsAndRefusesUnsafeCacheFolders) {
    std::unique_ptr<PreferencesWindow> window = OpenWindow();
    ComponentGeneralPreferences& page = window->GetContent().GetGeneralPage();
    File const initial = app.config.cacheFolder;
    // The chooser's path has no slash at its end while the configuration's folder path has one,
    // hence the slash added here and the last character cut off below.
    EXPECT_EQ(page.GetFolderChooser().getCurrentFile().getFullPathName().toStdString() + "/", initial.GetPath().GetStdString());

    File const chosen = app.folder.Child("NewCache/");
    ASSERT_TRUE(chosen.Create());
    std::string const chosenPath = chosen.GetPath().GetStdString();
    page.GetFolderChooser().setCurrentFile(juce::File(chosenPath.substr(0, chosenPath.size() - 1)), false,
                                           juce::sendNotificationSync);
    EXPECT_EQ(app.config.cacheFolder.GetPath().GetStdString(), chosenPath);
    EXPECT_NE(ConfigText(app).find("cacheFolder=\"" + chosenPath + "\""), std::string::npos);

    // The home folder: everything in the cache folder is deleted at exit.
    page.GetFolderChooser().setCurrentFile(juce::File::getSpecialLocation(juce::File::userHomeDirectory), false,
                                           juce::sendNotificationSync);
    // The refused folder changes neither the setting nor, as the next check shows, what the
    // chooser displays: it goes back to the last accepted folder.
    EXPECT_EQ(app.config.cacheFolder.GetPath().GetStdString(), chosenPath);
    EXPECT_EQ(page.GetFolderChooser().getCurrentFile().getFullPathName().toStdString() + "/", chosenPath);

    // The test assumes no default: it remembers the value and expects its opposite, so true before
    // the click means "false" in the file.
    bool const clear = app.config.clearCacheOnShutdown;
    page.GetCacheToggle().triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return app.config.clearCacheOnShutdown != clear; }));
    EXPECT_NE(ConfigText(app).find("clearCacheOnShutdown=\"" + std::string(clear ? "false" : "true") + "\""),
              std::string::npos);

    // This toggle is checked against the updater itself, not against the configuration file.
    EXPECT_FALSE(app.updater.AutomaticallyChecksForUpdates());
    page.GetUpdateToggle().triggerClick();
    ASSERT_TRUE(test::PumpUntil([&] { return app.updater.AutomaticallyChecksForUpdates(); }));
}

}  // namespace
}  // namespace kesh
