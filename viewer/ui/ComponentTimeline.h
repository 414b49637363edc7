#pragma once

#include "viewer/ui/ComponentToolbar.h"

#include "viewer/views/Host/VulkanView.h"
#include "viewer/views/Input/JuceInputBridge.h"

#include "viewer/state/UIEvent.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

class AppState;
class EventSink;
class GfxOutputManager;

// The middle of the profiler view: the toolbar above the area the render thread draws the
// timeline or the hot path into. Reports the area's size to the state, zooms a live
// timeline on the mouse wheel, takes metrics dropped from the available-metrics list, and
// tells the application which output to render into. Main thread.
class ComponentTimeline : public juce::Component, public juce::DragAndDropTarget, public VulkanViewListener {
public:
    // The output to render the views into; the null ID when there is none. A value, never a
    // reference into the window.
    class VulkanViewChanged : public UIEvent {
    public:
        explicit VulkanViewChanged(GfxOutputID id) : output(id) {}

        GfxOutputID output;
    };

    // Posts to `sink`, which must outlive the component, as must the rest.
    ComponentTimeline(GfxOutputManager& outputs, VulkanView::PriorityLock& lock, InputEventQueue& inputs,
                      EventSink& sink);
    ~ComponentTimeline() override;

    // Hands the state to the toolbar, notes whether the timeline's end is fixed, and asks
    // for the area's size when the state holds another.
    void StateChanged(AppState const& state);
    // A new session starts live.
    void ClearPaused() { paused = false; }

    void resized() override;
    void paint(juce::Graphics& g) override;
    // One zoom per wheel step over the drawing area while live; nothing while paused (the
    // timeline view's zoom tool has the wheel then).
    void mouseWheelMove(juce::MouseEvent const& event, juce::MouseWheelDetails const& wheel) override;

    bool isInterestedInDragSource(SourceDetails const& details) override;
    // One new metric row per listed identifier, in the order of the list.
    void itemDropped(SourceDetails const& details) override;

    void OutputCreated(VulkanView& view, GfxOutputID id) override;
    void OutputRetiring(VulkanView& view, GfxOutputID id) override;

    // For tests and the application: the parts.
    ComponentToolbar& GetToolbar() { return toolbar; }
    VulkanView& GetView() { return view; }
    bool IsPaused() const { return paused; }

private:
    EventSink& sink;
    ComponentToolbar toolbar;
    VulkanView view;
    bool paused = false;
    JuceInputBridge inputBridge;
};

}  // namespace kesh
