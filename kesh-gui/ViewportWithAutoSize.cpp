/*
 * Fits the viewed component to the viewport in one direction and reports scrolling later from the
 * message loop. A changed visible area and a resize heard by the embedded listener both lead to
 * ApplyFitting. That listener moves along whenever the viewed component is exchanged.
 */
#include "kesh-gui/ViewportWithAutoSize.h"

namespace kesh {

ViewportWithAutoSize::ViewportWithAutoSize(Mode fitMode) : juce::Viewport(juce::String()), mode(fitMode) {}

ViewportWithAutoSize::~ViewportWithAutoSize() {
    // The listener is a member, so a component that outlives the viewport must not keep a pointer
    // to it.
    if (watchedComponent != nullptr)
        watchedComponent->removeComponentListener(&autoSizeListener);
}

void ViewportWithAutoSize::ApplyFitting() {
    juce::Component* viewed = getViewedComponent();
    if (viewed == nullptr)
        return;
    switch (mode) {
    case Mode::FitWidth:
        viewed->setSize(getMaximumVisibleWidth(), viewed->getHeight());
        break;
    case Mode::FitHeight:
        viewed->setSize(viewed->getWidth(), getMaximumVisibleHeight());
        break;
    }
}

void ViewportWithAutoSize::visibleAreaChanged(juce::Rectangle<int> const&) {
    ApplyFitting();
    triggerAsyncUpdate();
}

void ViewportWithAutoSize::handleAsyncUpdate() {
    juce::Rectangle<int> const visibleArea = getViewArea();
    juce::Component::BailOutChecker const deleted(this);
    listeners.callChecked(deleted, [this, &visibleArea](Listener& listener) {
        listener.ViewportScrolled(this, visibleArea);
    });
}

void ViewportWithAutoSize::viewedComponentChanged(juce::Component* newComponent) {
    if (watchedComponent != nullptr)
        watchedComponent->removeComponentListener(&autoSizeListener);
    watchedComponent = newComponent;
    if (newComponent != nullptr)
        newComponent->addComponentListener(&autoSizeListener);
}

void ViewportWithAutoSize::AutoSizeListener::componentMovedOrResized(juce::Component&, bool, bool wasResized) {
    // Scrolling moves the component without resizing it, so plain moves need no fitting.
    if (wasResized)
        viewport.ApplyFitting();
}

}  // namespace kesh
