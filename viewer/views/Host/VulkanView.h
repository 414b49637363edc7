#pragma once

#include "kesh-core/Math/Rectangle.h"
#include "kesh-core/Threading/Subject.h"
#include "kesh-gfx/kesh-vkll/Utils/SlotMap.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace kesh {

class GfxOutputManager;
struct GfxOutputTag;
using GfxOutputID = SlotKey<GfxOutputTag>;
class VulkanView;

// Told on the main thread when a view made (or failed to make: the null ID) its output, and
// before the view retires it.
class VulkanViewListener {
public:
    virtual ~VulkanViewListener() = default;
    virtual void OutputCreated(VulkanView& view, GfxOutputID output) = 0;
    virtual void OutputRetiring(VulkanView& view, GfxOutputID output) = 0;
};

// Pixels per point of the window that holds `component`, as JUCE maps its coordinates onto
// the X server's: its peer's platform scale (the display's) times the window's desktop scale
// (JUCE's global scale); 1 without a peer. The one scale of the GPU views and the panels.
float GetWindowPixelScale(juce::Component const& component);

// Moves and resizes an output's window through the renderer's own window (an X11 child of
// the JUCE peer) kept exactly over the component's rectangle in that window. The output is made the
// first time the component shows with an area, shown and hidden with the component, and
// retired when the component goes. The window takes no input: JUCE gets every mouse event.
// Each move or resize of the output waits for the frame being rendered to end, so the moves
// of one pass of the message loop (a storm of window resizes) are pushed as one, after it.
// Main thread only.
class VulkanView : public juce::Component,
                   public Subject<VulkanViewListener, DummyLock>,
                   private juce::AsyncUpdater {
public:
    // The render thread's graphics lock: its write side keeps frames out while an output's
    // window moves or its swapchain is resized.
    class PriorityLock {
    public:
        virtual void LockGraphics() = 0;
        virtual void UnlockGraphics() = 0;

    protected:
        ~PriorityLock() = default;
    };

    // The manager and the lock must outlive the view.
    VulkanView(GfxOutputManager& outputManager, PriorityLock& graphicsLock);
    // Tells the listeners OutputRetiring, then retires the output without waiting for the
    // device (the main thread's ticks destroy it once the device is done with it).
    ~VulkanView() override;

    // Fills the component and becomes the output window's background; set it before the
    // output is made.
    void SetBackgroundColour(juce::Colour colour) { background = colour; }
    // The null ID until an output was made.
    GfxOutputID GetOutput() const { return output; }
    // The component's rectangle in pixels of its window (the peer's X window, whose child
    // the output's window is): its area in the window times GetWindowPixelScale, outward to
    // whole pixels. Empty without a peer.
    Rectangle<int> GetOutputBounds() const;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void moved() override;
    void visibilityChanged() override;
    void parentHierarchyChanged() override;

private:
    class ComponentWatcher;

    // Makes the output on the first showing with an area, else shows or hides its window.
    // A refresh started from inside a refresh returns at once.
    void Refresh();
    // Asks for the output's window to follow the component, once the message loop is done
    // with what it has queued (handleAsyncUpdate).
    void PushBounds();
    // Moves the output's window under the graphics lock, when its bounds changed.
    void handleAsyncUpdate() override;

    GfxOutputManager& outputs;
    PriorityLock* priorityLock;
    GfxOutputID output;
    std::unique_ptr<ComponentWatcher> watcher;
    juce::Colour background{juce::Colours::transparentBlack};
    bool refreshing = false;
    bool outputShown = false;
    Rectangle<int> pushedBounds;
};

// Moves and resizes the display output `id` names to `bounds` (a child view's: pixels of its
// host window); outputs of other kinds and unknown IDs are left alone. Main thread.
void UpdateVulkanGuiWindowBounds(GfxOutputManager& outputManager, GfxOutputID id, Rectangle<int> const& bounds);

}  // namespace kesh
