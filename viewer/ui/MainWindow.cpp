#include "viewer/ui/MainWindow.h"

#include "viewer/ui/AboutComponent.h"
#include "viewer/ui/AutoUpdater.h"
#include "viewer/ui/DialogWindowSaveSession.h"
#include "viewer/ui/IApplication.h"
#include "viewer/ui/PreferencesWindow.h"
#include "viewer/ui/WindowStyle.h"

#include "kesh-core/Logging/Logger.h"
#include "viewer/views/Host/VulkanView.h"

#include <algorithm>
#include <limits>

namespace kesh {
namespace {

enum MenuIndex : int { kProductMenu = 0, kSessionMenu = 1, kHelpMenu = 2 };

}  // namespace

Menu::Menu(IApplication& application, juce::Component& mainWindow)
    : app(application), sink(application.GetEventSink()), window(mainWindow) {}

juce::StringArray Menu::getMenuBarNames() {
    return {"Vespane", "Session", "Help"};
}

juce::PopupMenu Menu::getMenuForIndex(int menuIndex, juce::String const&) {
    juce::PopupMenu menu;
    switch (menuIndex) {
        case kProductMenu:
            menu.addItem(1, "Preferences");
            menu.addItem(2, "Exit");
            break;
        case kSessionMenu:
            menu.addItem(1, "Save", sessionOpen && sessionSavable);
            menu.addSeparator();
            menu.addItem(2, "Disconnect", sessionOpen && sessionLive && sessionConnected);
            menu.addItem(3, "Close", sessionOpen);
            break;
        case kHelpMenu:
            menu.addItem(1, "Documentation");
            menu.addItem(2, "Check for Updates");
            menu.addItem(3, "About");
            break;
        default:
            break;
    }
    return menu;
}

void Menu::ShowDialog(juce::DialogWindow& dialog, juce::Component& content, int width, int height) {
    if (!dialog.isVisible()) {
        juce::Rectangle<int> const area = window.getScreenBounds();
        dialog.setBounds(area.getCentreX() - width / 2, area.getCentreY() - height / 2, width, height);
        dialog.setVisible(true);
        dialog.toFront(true);
        content.grabKeyboardFocus();
        return;
    }
    dialog.toFront(true);
}

void Menu::menuItemSelected(int itemID, int menuIndex) {
    if (menuIndex == kProductMenu && itemID == 1) {
        PreferencesWindow& preferences = app.GetPreferencesWindow();
        ShowDialog(preferences, preferences.GetContent(), 560, 380);
    } else if (menuIndex == kProductMenu && itemID == 2) {
        app.RequestQuit();
    } else if (menuIndex == kSessionMenu && itemID == 1) {
        DialogWindowSaveSession& dialog = app.GetSaveSessionDialog();
        dialog.GetContent().sessionConnected = sessionConnected;
        dialog.GetContent().UpdateErrorState();
        ShowDialog(dialog, dialog.GetContent(), 400, 163);
    } else if (menuIndex == kSessionMenu && itemID == 2) {
        sink.EventProduced(std::make_unique<DisconnectSession>());
    } else if (menuIndex == kSessionMenu && itemID == 3) {
        sink.EventProduced(std::make_unique<CloseSession>());
    } else if (menuIndex == kHelpMenu && itemID == 1) {
        // This build has no documentation site to open.
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Failed opening documentation website.");
    } else if (menuIndex == kHelpMenu && itemID == 2) {
        app.GetAutoUpdater().CheckForUpdates();
    } else if (menuIndex == kHelpMenu && itemID == 3) {
        AboutComponent::Show(window);
    }
}

MainWindow::MainWindow(IApplication& application, GfxOutputManager& outputs, VulkanView::PriorityLock& lock,
                       InputEventQueue& input, juce::String const& title)
    : juce::DocumentWindow(title, LayerColour(0), juce::DocumentWindow::allButtons, true),
      app(application),
      sink(application.GetEventSink()),
      menu(application, *this),
      profilerView(outputs, lock, input, *this) {
    setUsingNativeTitleBar(true);
    setResizable(true, true);
    setResizeLimits(600, 600, std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
    setMenuBar(&menu);
    setContentNonOwned(&sourceSelection, false);
    setVisible(true);
}

MainWindow::~MainWindow() {
    setMenuBar(nullptr);
    clearContentComponent();
}

void MainWindow::RestoreBounds(juce::Rectangle<int> const& bounds) {
    juce::Displays::Display const* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect(bounds);
    if (!display) {
        setBounds(bounds);
        return;
    }
    juce::Rectangle<int> const user = display->userArea;
    int const width = std::min(bounds.getWidth(), user.getWidth());
    int const height = std::min(bounds.getHeight(), user.getHeight());
    int const x = bounds.getX() < user.getX() ? user.getX() : std::min(bounds.getX(), user.getRight() - width);
    int const y = bounds.getY() < user.getY() ? user.getY() : std::min(bounds.getY(), user.getBottom() - height);
    setBounds(x, y, width, height);
}

void MainWindow::ChangeView(View view) {
    switch (view) {
        case View::Profiler:
            profilerView.ResetUI();
            setContentNonOwned(&profilerView, false);
            profilerView.grabKeyboardFocus();
            break;
        case View::SourceSelection:
            sourceSelection.SetDataSources({});
            sourceSelection.UpdateUIState();
            setContentNonOwned(&sourceSelection, false);
            sourceSelection.grabKeyboardFocus();
            break;
    }
}

void MainWindow::EventProduced(std::unique_ptr<UIEvent> event) {
    sink.EventProduced(std::move(event));
}

void MainWindow::ActionProduced(std::unique_ptr<Action> action) {
    sink.ActionProduced(std::move(action));
}

void MainWindow::UpdateDisplayScale() {
    // The scale the view host places the GPU views' pixels with, so that they are drawn at the
    // size of the panels around them; kept while the window has no peer.
    if (getPeer() != nullptr)
        displayScale.store(GetWindowPixelScale(*this), std::memory_order_relaxed);
}

void MainWindow::resized() {
    juce::DocumentWindow::resized();
    UpdateDisplayScale();
}

void MainWindow::moved() {
    juce::DocumentWindow::moved();
    UpdateDisplayScale();
}

bool MainWindow::keyPressed(juce::KeyPress const&) {
    return false;
}

void MainWindow::closeButtonPressed() {
    if (!isCurrentlyBlockedByAnotherModalComponent())
        app.RequestQuit();
}

}  // namespace kesh
