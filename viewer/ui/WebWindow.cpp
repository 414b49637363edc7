#include "viewer/ui/WebWindow.h"

#include "viewer/ui/WindowStyle.h"

#include "kesh-gui/UITheme.h"

namespace kesh {

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;

}  // namespace

WebWindow::WebWindow(juce::String const& title, bool quit)
    : juce::DocumentWindow(title, juce::Colour(UITheme::Instance().layerColors[0]), juce::DocumentWindow::allButtons,
                           false),
      quitOnClose(quit) {
    setUsingNativeTitleBar(true);
    // Shown, not owned: the window neither deletes the component nor fits itself to it.
    setContentNonOwned(&component, false);
    setResizable(true, true);
    centreWithSize(kWidth, kHeight);
}

WebWindow::~WebWindow() {
    setMenuBar(nullptr);
    clearContentComponent();
}

void WebWindow::visibilityChanged() {
    if (isVisible())
        AddToDesktopOnce(*this);
    juce::DocumentWindow::visibilityChanged();
}

void WebWindow::closeButtonPressed() {
    if (!quitOnClose) {
        setVisible(false);
        return;
    }
    if (isCurrentlyBlockedByAnotherModalComponent())
        return;
    if (auto* application = juce::JUCEApplicationBase::getInstance())
        application->systemRequestedQuit();
}

}  // namespace kesh
