/*
 * Wraps the web component in a desktop window that borrows it as content and lets go of it on
 * destruction; the close button either hides the window or requests a quit.
 */
#include "viewer/ui/WebWindow.h"

#include "kesh-gui/UITheme.h"

namespace kesh {

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;

}  // namespace

WebWindow::WebWindow(juce::String const& title, bool quit)
    : DeferredDesktopWindow(title, juce::Colour(UITheme::Instance().layerColors[0]),
                            juce::DocumentWindow::allButtons),
      quitOnClose(quit) {
    setUsingNativeTitleBar(true);
    // Shown, not owned: the window neither deletes the component nor fits itself to it.
    setContentNonOwned(&component, false);
    setResizable(true, true);
    centreWithSize(kWidth, kHeight);
}

WebWindow::~WebWindow() {
    setMenuBar(nullptr);
    // The component is a member, destroyed before the base window, so the base must drop its
    // pointer first.
    clearContentComponent();
}

void WebWindow::closeButtonPressed() {
    if (!quitOnClose) {
        setVisible(false);
        return;
    }
    if (isCurrentlyBlockedByAnotherModalComponent())
        return;
    // Without a JUCE application object the click does nothing.
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        application->systemRequestedQuit();
}

}  // namespace kesh
