#pragma once

#include "viewer/ui/DeferredDesktopWindow.h"
#include "viewer/ui/ProfilerView.h"
#include "viewer/ui/ScreenChangeWatcherLinux.h"
#include "viewer/ui/SourceSelectionView.h"

#include "kesh-gui/ViewportWithLeastSize.h"

#include "viewer/state/EventSink.h"
#include "viewer/state/UIEvent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace kesh {

class GfxOutputManager;
class IApplication;

// The main window's menu bar: "Vespane", "Session" and "Help". The application writes the
// four session flags and then rebuilds the menus (menuItemsChanged). Message thread.
class Menu : public juce::MenuBarModel {
public:
    struct DisconnectSession : UIEvent {};
    struct CloseSession : UIEvent {};
    // A frame-graph dump; no item posts it.
    struct DumpGraph : UIEvent {};

    // `window` is the main window, over which the dialogs open.
    Menu(IApplication& app, juce::Component& window);

    juce::StringArray getMenuBarNames() override;
    // The menu of index 0, 1 or 2 with each item enabled as the flags say now; any other
    // index gives an empty menu.
    juce::PopupMenu getMenuForIndex(int menuIndex, juce::String const& menuName) override;
    void menuItemSelected(int itemID, int menuIndex) override;
    void menuBarActivated(bool) override {}

    bool sessionOpen = false;
    bool sessionLive = false;
    bool sessionConnected = false;
    // The open session's source is not a saved trace.
    bool sessionSavable = true;

private:
    // Shows the dialog centred over the main window at that size, or brings it to the front
    // when it shows already.
    void ShowDialog(juce::DialogWindow& dialog, juce::Component& content, int width, int height);

    IApplication& app;
    EventSink& sink;
    juce::Component& window;
};

// The viewer's document window: the start screen while no session is open, the profiler
// view while one is, and the menu bar. It is the EventSink that the panels inside it find
// and forwards everything to the application's. The keyboard focus is always given to a
// component of the current view, never kept by the window itself. Message thread, but for
// `displayScale`.
class MainWindow : public DeferredDesktopWindow, public EventSink, private juce::Timer {
public:
    enum class View : int32_t { SourceSelection = 0, Profiler = 1 };
    // A rebuild of the windows; no view posts it.
    struct WantsRebuild : UIEvent {};

    // The output manager, the render lock and the input queue go to the profiler view; all
    // must outlive the window. The window has no X window yet: it gets one when it is placed
    // (RestoreBounds) or first shown.
    MainWindow(IApplication& app, GfxOutputManager& outputs, VulkanView::PriorityLock& lock, InputEventQueue& input,
               juce::String const& title);
    // Takes the content away first, then the menu bar.
    ~MainWindow() override;

    // The least size the window takes, from the user or from RestoreBounds, where the screen's
    // work area has room for it: high enough that the start screen's buttons stay clear of
    // "GO!" below its list of 167 points, also when a window manager takes the size of its
    // frame off the minimum (JUCE hands it the minimum less the frame). On a smaller work
    // area the least size is the area's, and the start screen scrolls.
    static constexpr int kMinimumWidth = 600;
    static constexpr int kMinimumHeight = 660;
    // The largest size in either direction: far beyond any screen, and still a whole number of
    // pixels once the window system multiplies it by its scale (JUCE hands the window manager
    // the limits in pixels as 32-bit integers, and the largest integer overflowed at scale 2,
    // leaving the window no larger than its minimum).
    static constexpr int kMaximumSize = 1 << 20;

    // Places the window on the bounds, at least kMinimumWidth x kMinimumHeight but never
    // larger than the user area of the display that holds most of them, inside that area: as
    // large as fits, the top-left corner kept where the size allows. Bounds on no display go to
    // the display JUCE picks for them; without any display they are used as given, but for
    // the minimum size.
    void RestoreBounds(juce::Rectangle<int> const& bounds);
    // After a change of the screen (RandR): the window fits the user area of the display it
    // is most on, frame and all, as RestoreBounds places it (and as it is placed again once
    // the window manager has framed it); a full-screen or minimised window is left as it is.
    // The watcher calls it; JUCE's displays are read again first.
    void FollowScreenChange();
    void ChangeView(View view);
    View GetView() const { return shownView; }

    void EventProduced(std::unique_ptr<UIEvent> event) override;
    void ActionProduced(std::unique_ptr<Action> action) override;

    void resized() override;
    void moved() override;
    // Shown, the window looks for its frame for a while (FollowFrame).
    void visibilityChanged() override;
    // The window consumes no key.
    bool keyPressed(juce::KeyPress const& key) override;
    // Asks the application to quit, unless a modal box (the about box, a running save)
    // blocks the window.
    void closeButtonPressed() override;

    Menu& GetMenu() { return menu; }
    SourceSelectionView& GetSourceSelectionView() { return sourceSelection; }
    ProfilerView& GetProfilerView() { return profilerView; }

private:
    void UpdateDisplayScale();
    // The wanted bounds inside the user area, at least the minimum size but no larger than
    // the area, the top-left corner kept where the size allows.
    static juce::Rectangle<int> FitInto(juce::Rectangle<int> const& wanted, juce::Rectangle<int> const& user);
    // The least size the user and the window manager may give the window on that area: the
    // minimum, or the area's size where that is smaller.
    void LimitSizeTo(juce::Rectangle<int> const& user);
    // The window fits the user area of the display it is most on, frame and all; a full-screen
    // or minimised window is left as it is.
    void FitOnScreen();
    // Fits the window again once its frame is another than the one it was fitted with. The
    // window manager's frame changes neither the window's place nor its size, so nothing tells
    // of it: the window looks after it is shown, and whenever it moves or changes its size.
    void FollowFrame();
    void timerCallback() override;

    IApplication& app;
    EventSink& sink;
    Menu menu;

public:
    // Pixels per point of the window as JUCE maps it (GetWindowPixelScale), the scale of its
    // panels and of the GPU views; the render thread reads it every frame.
    std::atomic<float> displayScale{1.0f};

private:
    SourceSelectionView sourceSelection;
    // The start screen as the window shows it: scrolled in a window smaller than the screen's
    // least size.
    ViewportWithLeastSize sourceSelectionScroller{SourceSelectionView::kLeastWidth, SourceSelectionView::kLeastHeight};
    ProfilerView profilerView;
    View shownView = View::SourceSelection;
    // The window manager's frame around the window when it was last fitted to the screen, and
    // the bounds it was given then.
    juce::BorderSize<int> fittedFrame;
    juce::Rectangle<int> fittedBounds;
    // The looks for the frame left after the window was shown, and those it has since stood
    // fitted with its frame: after a few, nothing from before its frame comes any more.
    int frameLooksLeft = 0;
    int fittedLooks = 0;
    static constexpr int kFittedLooks = 5;
    ScreenChangeWatcherLinux screenChanges;
};

}  // namespace kesh
