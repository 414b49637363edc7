#include "viewer/ui/MainWindow.h"

#include "viewer/ui/AboutComponent.h"
#include "viewer/ui/AutoUpdater.h"
#include "viewer/ui/DialogWindowSaveSession.h"
#include "viewer/ui/IApplication.h"
#include "viewer/ui/PreferencesWindow.h"
#include "viewer/ui/WindowStyle.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/System/Process.h"
#include "viewer/views/Host/VulkanView.h"

#include <algorithm>
#include <limits>

namespace kesh {
namespace {

enum MenuIndex : int { kProductMenu = 0, kSessionMenu = 1, kHelpMenu = 2 };

// The documentation shipped beside the program, the project's README as a local page, in the
// desktop's browser: handed to the desktop's opener without a shell, not waited for.
void OpenDocumentation() {
    File const page =
        File::GetSpecialLocation(SpecialFileLocation::BundleResources).GetChildFile("Documentation/README.html");
    if (!page.Exists() || !Process::OpenFile(page.GetPath(), String()))
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Failed opening documentation website.");
}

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
        dialog.setBounds(InsideVisibleArea({area.getCentreX() - width / 2, area.getCentreY() - height / 2, width, height},
                                           FrameOf(dialog)));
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
        OpenDocumentation();
    } else if (menuIndex == kHelpMenu && itemID == 2) {
        app.GetAutoUpdater().CheckForUpdates();
    } else if (menuIndex == kHelpMenu && itemID == 3) {
        AboutComponent::Show(window);
    }
}

MainWindow::MainWindow(IApplication& application, GfxOutputManager& outputs, VulkanView::PriorityLock& lock,
                       InputEventQueue& input, juce::String const& title)
    : DeferredDesktopWindow(title, LayerColour(0), juce::DocumentWindow::allButtons),
      app(application),
      sink(application.GetEventSink()),
      menu(application, *this),
      profilerView(outputs, lock, input, *this),
      screenChanges([this] { FollowScreenChange(); }) {
    setUsingNativeTitleBar(true);
    // The window never holds the keyboard focus itself, its content does: when its X window
    // gains the focus (a click into it, the window manager handing it back after a drag's
    // image went), JUCE gives it to the component that last had it or else to the window,
    // whose content would then hear no key, and the focus a click had just given a component
    // inside would be taken from it. Not wanting the focus, the window keeps a focused
    // component of its content, or hands the focus to the content's first one that takes it.
    setWantsKeyboardFocus(false);
    setResizable(true, true);
    setResizeLimits(kMinimumWidth, kMinimumHeight, kMaximumSize, kMaximumSize);
    setMenuBar(&menu);
    sourceSelectionScroller.setViewedComponent(&sourceSelection, false);
    setContentNonOwned(&sourceSelectionScroller, false);
}

MainWindow::~MainWindow() {
    // The content goes first: taking the menu bar away resizes the window, which would lay out
    // a session's panels once more, the channel picker with a row for every channel.
    clearContentComponent();
    setMenuBar(nullptr);
}

void MainWindow::RestoreBounds(juce::Rectangle<int> const& bounds) {
    // Stored bounds may be anything, 0 x 0 after a window that was destroyed from outside:
    // the window is never smaller than its minimum.
    juce::Rectangle<int> const wanted = bounds.withSize(std::max(bounds.getWidth(), kMinimumWidth),
                                                        std::max(bounds.getHeight(), kMinimumHeight));
    juce::Displays::Display const* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect(wanted);
    if (!display) {
        setBounds(wanted);
    } else {
        // On a user area smaller than the minimum the window takes the area.
        fittedFrame = FrameOf(*this);
        juce::Rectangle<int> const user = fittedFrame.subtractedFrom(display->userArea);
        LimitSizeTo(user);
        setBounds(FitInto(wanted, user));
    }
    AddToDesktopOnce();
}

juce::Rectangle<int> MainWindow::FitInto(juce::Rectangle<int> const& wanted, juce::Rectangle<int> const& user) {
    int const width = std::min(std::max(wanted.getWidth(), kMinimumWidth), user.getWidth());
    int const height = std::min(std::max(wanted.getHeight(), kMinimumHeight), user.getHeight());
    int const x = std::max(std::min(wanted.getX(), user.getRight() - width), user.getX());
    int const y = std::max(std::min(wanted.getY(), user.getBottom() - height), user.getY());
    return {x, y, width, height};
}

void MainWindow::LimitSizeTo(juce::Rectangle<int> const& user) {
    int const width = std::max(std::min(kMinimumWidth, user.getWidth()), 1);
    int const height = std::max(std::min(kMinimumHeight, user.getHeight()), 1);
    juce::ComponentBoundsConstrainer const* limits = getConstrainer();
    if (limits != nullptr && limits->getMinimumWidth() == width && limits->getMinimumHeight() == height)
        return;
    setResizeLimits(width, height, kMaximumSize, kMaximumSize);
}

void MainWindow::FollowScreenChange() {
    // JUCE reads the displays once; a refresh tells every window of the change.
    const_cast<juce::Displays&>(juce::Desktop::getInstance().getDisplays()).refresh();
    FitOnScreen();
}

void MainWindow::FitOnScreen() {
    if (!isOnDesktop() || isMinimised() || isFullScreen())
        return;
    juce::Displays::Display const* display =
        juce::Desktop::getInstance().getDisplays().getDisplayForRect(getScreenBounds());
    if (display == nullptr)
        return;
    fittedFrame = FrameOf(*this);
    juce::Rectangle<int> const user = fittedFrame.subtractedFrom(display->userArea);
    LimitSizeTo(user);
    fittedBounds = FitInto(getBounds(), user);
    if (fittedBounds != getBounds())
        setBounds(fittedBounds);
}

void MainWindow::ChangeView(View view) {
    switch (view) {
        case View::Profiler:
            shownView = view;
            profilerView.ResetUI();
            setContentNonOwned(&profilerView, false);
            profilerView.grabKeyboardFocus();
            break;
        case View::SourceSelection:
            shownView = view;
            sourceSelection.SetDataSources({});
            sourceSelection.UpdateUIState();
            setContentNonOwned(&sourceSelectionScroller, false);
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
    FollowFrame();
}

void MainWindow::moved() {
    juce::DocumentWindow::moved();
    UpdateDisplayScale();
    FollowFrame();
}

void MainWindow::visibilityChanged() {
    DeferredDesktopWindow::visibilityChanged();
    if (!isVisible())
        return;
    frameLooksLeft = 50;
    fittedLooks = 0;
    startTimer(100);
}

void MainWindow::timerCallback() {
    FollowFrame();
    // Framed and fitted, the window may still be put back where it stood before its frame:
    // the window manager's answers to that place can come after the fit, and the first paint
    // asks for the bounds the window has then. It is fitted again until it has stood fitted
    // for a few looks.
    if (!fittedFrame.isEmpty()) {
        bool const movedBack = getBounds() != fittedBounds;
        if (movedBack)
            FitOnScreen();
        fittedLooks = movedBack ? 0 : fittedLooks + 1;
    }
    if (--frameLooksLeft <= 0 || fittedLooks >= kFittedLooks)
        stopTimer();
}

void MainWindow::FollowFrame() {
    // The window was placed before the window manager framed it: with its frame, a window as
    // large as the screen's work area stands past it.
    if (FrameOf(*this) != fittedFrame)
        FitOnScreen();
}

bool MainWindow::keyPressed(juce::KeyPress const&) {
    return false;
}

void MainWindow::closeButtonPressed() {
    if (!isCurrentlyBlockedByAnotherModalComponent())
        app.RequestQuit();
}

}  // namespace kesh
