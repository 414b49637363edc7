#include "viewer/views/Host/VulkanView.h"

#include "kesh-gfx/kesh-vkll/Output/GfxOutputManager.h"
#include "kesh-gfx/kesh-vkll/Output/GfxOutputTypeDisplay.h"
#include "kesh-gfx/kesh-vkll/Window/GfxWindow.h"

#include <cmath>
#include <limits>

namespace kesh {

namespace {

GfxOutputDisplay* FindDisplayOutput(GfxOutputManager& outputs, GfxOutputID id) {
    struct Finder : GfxOutputManagerVisitor {
        void Visit(GfxOutput& found) override { display = dynamic_cast<GfxOutputDisplay*>(&found); }
        GfxOutputDisplay* display = nullptr;
    } finder;
    if (id.IsValid())
        outputs.VisitOutput(id, finder);
    return finder.display;
}

int ClampToInt(double value) {
    constexpr double kLowest = std::numeric_limits<int>::min();
    constexpr double kHighest = std::numeric_limits<int>::max();
    if (!(value >= kLowest))
        return std::numeric_limits<int>::min();
    if (value > kHighest)
        return std::numeric_limits<int>::max();
    return static_cast<int>(value);
}

}  // namespace

// Follows the window that holds the view: its moves, resizes and visibility.
class VulkanView::ComponentWatcher : public juce::ComponentMovementWatcher {
public:
    ComponentWatcher(juce::Component& window, VulkanView& served) : juce::ComponentMovementWatcher(&window), view(served) {}

    void componentMovedOrResized(bool, bool) override { view.PushBounds(); }
    void componentPeerChanged() override {}
    void componentVisibilityChanged() override {
        view.Refresh();
        view.PushBounds();
    }

    // ComponentMovementWatcher's other overload of componentVisibilityChanged(Component&) is
    // its own; keep it visible.
    using juce::ComponentMovementWatcher::componentVisibilityChanged;

private:
    VulkanView& view;
};

void UpdateVulkanGuiWindowBounds(GfxOutputManager& outputManager, GfxOutputID id, Rectangle<int> const& bounds) {
    class SizeAdjuster : public GfxOutputManagerVisitor {
    public:
        explicit SizeAdjuster(Rectangle<int> const& target) : rectangle(target) {}
        void Visit(GfxOutput& output) override {
            if (auto* display = dynamic_cast<GfxOutputDisplay*>(&output))
                display->SetClientBounds(rectangle);
        }

    private:
        Rectangle<int> rectangle;
    } adjuster(bounds);
    outputManager.VisitOutput(id, adjuster);
}

VulkanView::VulkanView(GfxOutputManager& outputManager, PriorityLock& graphicsLock)
    : outputs(outputManager), priorityLock(&graphicsLock) {}

VulkanView::~VulkanView() {
    cancelPendingUpdate();
    if (output.IsValid()) {
        Notify(&VulkanViewListener::OutputRetiring, *this, output);
        outputs.RetireOutput(output, true);
    }
    watcher.reset();
}

float GetWindowPixelScale(juce::Component const& component) {
    juce::ComponentPeer const* peer = component.getPeer();
    if (peer == nullptr)
        return 1.0f;
    // The peer counts in the window's points times its desktop scale (JUCE's global scale),
    // the X server in those times the peer's platform scale (the display's).
    double const scale =
        peer->getPlatformScaleFactor() * static_cast<double>(component.getTopLevelComponent()->getDesktopScaleFactor());
    return scale > 0.0 ? static_cast<float>(scale) : 1.0f;
}

Rectangle<int> VulkanView::GetOutputBounds() const {
    juce::ComponentPeer* peer = getPeer();
    if (peer == nullptr)
        return {};
    juce::Rectangle<int> const area = peer->getComponent().getLocalArea(this, getLocalBounds());
    double const scale = GetWindowPixelScale(*this);
    return {ClampToInt(std::floor(area.getX() * scale)), ClampToInt(std::floor(area.getY() * scale)),
            ClampToInt(std::ceil(area.getRight() * scale)), ClampToInt(std::ceil(area.getBottom() * scale))};
}

void VulkanView::paint(juce::Graphics& g) { g.fillAll(background); }

void VulkanView::resized() {
    Refresh();
    PushBounds();
}

void VulkanView::moved() {
    Refresh();
    PushBounds();
}

void VulkanView::visibilityChanged() { Refresh(); }

void VulkanView::parentHierarchyChanged() {
    Refresh();
    PushBounds();
    juce::ComponentPeer* peer = getPeer();
    watcher = peer != nullptr ? std::make_unique<ComponentWatcher>(peer->getComponent(), *this) : nullptr;
}

void VulkanView::Refresh() {
    // Nested JUCE callbacks can call back in here while an output is being made; the outer
    // refresh finishes the job.
    if (refreshing)
        return;
    refreshing = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } const reset{refreshing};

    if (!isShowing()) {
        if (GfxOutputDisplay* display = FindDisplayOutput(outputs, output))
            display->GetWindow().Hide();
        outputShown = false;
        return;
    }
    Rectangle<int> const bounds = GetOutputBounds();
    int64_t const area = static_cast<int64_t>(bounds.GetWidth()) * bounds.GetHeight();
    if (output.IsValid() || area < 1) {
        GfxOutputDisplay* display = FindDisplayOutput(outputs, output);
        if (display == nullptr || outputShown)
            return;
        // Between two frames, and followed by one: a window shown again has lost its picture,
        // and frames are rendered only when something changed.
        if (priorityLock != nullptr)
            priorityLock->LockGraphics();
        display->GetWindow().Show();
        if (priorityLock != nullptr)
            priorityLock->UnlockGraphics();
        outputShown = true;
        return;
    }

    GfxOutputID created;
    std::vector<std::unique_ptr<GfxOutputCreateInfo>> infos = outputs.EnumerateOutputs(std::nullopt);
    auto* info = infos.empty() ? nullptr : dynamic_cast<GfxOutputCreateInfoDisplay*>(infos.front().get());
    juce::ComponentPeer* peer = getTopLevelComponent()->getPeer();
    if (info != nullptr && info->display.isMain && peer != nullptr) {
        info->SetWindowName(("VulkanView - " + getName()).toStdString());
        info->bounds = bounds;
        info->presentMode.vsync = true;
        info->presentMode.tearFree = false;
        info->parentView.window = reinterpret_cast<unsigned long>(peer->getNativeHandle());
        info->backgroundColor = {background.getRed(), background.getGreen(), background.getBlue()};
        created = outputs.CreateOutput(*info);
    }
    output = created;
    outputShown = created.IsValid();
    pushedBounds = bounds;
    Notify(&VulkanViewListener::OutputCreated, *this, output);
    // A move while the output was being made (its window's creation waits for the server,
    // which a window manager may keep busy) found no output to move: the bounds are looked at
    // once more.
    PushBounds();
}

void VulkanView::PushBounds() {
    if (output.IsValid())
        triggerAsyncUpdate();
}

void VulkanView::handleAsyncUpdate() {
    Rectangle<int> const bounds = GetOutputBounds();
    if (!output.IsValid() || bounds == pushedBounds)
        return;
    if (priorityLock != nullptr)
        priorityLock->LockGraphics();
    UpdateVulkanGuiWindowBounds(outputs, output, bounds);
    if (priorityLock != nullptr)
        priorityLock->UnlockGraphics();
    pushedBounds = bounds;
}

}  // namespace kesh
