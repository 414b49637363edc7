#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace kesh {

// A viewport that keeps its viewed component as wide (FitWidth) or as high (FitHeight) as the
// space it can show beside a scroll bar, whenever the visible area or the component's size
// changes, and tells its listeners where the visible area went. Main thread.
//
// Listeners hear of a change from the message loop right after it, once for a run of
// changes, with the visible area of that moment: JUCE's viewport still touches its own
// scroll bars after announcing a change, so a listener that deletes the viewport from inside
// the announcement would leave JUCE working on freed memory. A listener may delete the
// viewport from ViewportScrolled; the listeners behind it are then not called.
class ViewportWithAutoSize : public juce::Viewport, private juce::AsyncUpdater {
public:
    enum class Mode : int32_t { FitWidth = 0, FitHeight = 1 };

    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void ViewportScrolled(ViewportWithAutoSize* viewport, juce::Rectangle<int> const& visibleArea) = 0;
    };

    explicit ViewportWithAutoSize(Mode fitMode);
    ~ViewportWithAutoSize() override;

    void visibleAreaChanged(juce::Rectangle<int> const& newVisibleArea) override;
    void viewedComponentChanged(juce::Component* newComponent) override;

    Mode mode;
    // Held once each; null is refused.
    juce::ListenerList<Listener> listeners;

private:
    class AutoSizeListener : public juce::ComponentListener {
    public:
        explicit AutoSizeListener(ViewportWithAutoSize& owner) : viewport(owner) {}
        void componentMovedOrResized(juce::Component& component, bool wasMoved, bool wasResized) override;

    private:
        ViewportWithAutoSize& viewport;
    };

    // The viewed component takes the width (height) the viewport can show; any other mode
    // fits nothing.
    void ApplyFitting();
    void handleAsyncUpdate() override;

    AutoSizeListener autoSizeListener{*this};
    // Cleared by JUCE when the component is deleted first.
    juce::Component::SafePointer<juce::Component> watchedComponent;
};

}  // namespace kesh
