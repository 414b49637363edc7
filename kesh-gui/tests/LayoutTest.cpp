#include "kesh-gui/ComponentStack.h"
#include "kesh-gui/StackingViewport.h"
#include "kesh-gui/ViewportWithAutoSize.h"

#include "tests/support/GuiTest.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kesh {
namespace {

// A child of a given size that tells when it is destroyed.
class Probe : public juce::Component {
public:
    Probe(int width, int height, bool* destroyedFlag = nullptr) : destroyed(destroyedFlag) { setSize(width, height); }
    ~Probe() override {
        if (destroyed != nullptr)
            *destroyed = true;
    }

private:
    bool* destroyed;
};

TEST(LayoutTest, VerticalStackPlacesChildrenWithSpacingAfterEach) {
    ComponentStack stack(ComponentStack::Direction::Vertical);
    stack.setBounds(7, 9, 100, 50);
    stack.spacing = 5;

    // 1. Empty: no height, width unchanged.
    stack.ApplyStackLayout();
    EXPECT_EQ(stack.getBounds(), juce::Rectangle<int>(7, 9, 100, 0));

    // 2. Heights 20 and 30: at y 0 and 25, the stack 60 high (spacing after the last too).
    auto first = std::make_unique<Probe>(10, 20);
    auto second = std::make_unique<Probe>(10, 30);
    Probe* top = first.get();
    Probe* bottom = second.get();
    stack.AddComponent(std::move(first));
    stack.AddComponent(std::move(second));
    EXPECT_EQ(top->getBounds(), juce::Rectangle<int>(0, 0, 100, 20));
    EXPECT_EQ(bottom->getBounds(), juce::Rectangle<int>(0, 25, 100, 30));
    EXPECT_EQ(stack.getBounds(), juce::Rectangle<int>(7, 9, 100, 60));
    EXPECT_TRUE(bottom->isVisible());

    // 3. A child that grows by 20 moves the next one down and the stack grows with it.
    top->setSize(100, 40);
    EXPECT_EQ(bottom->getY(), 45);
    EXPECT_EQ(stack.getHeight(), 80);

    // 4. Resizing the stack stretches the children without re-stacking them.
    stack.setSize(60, 80);
    EXPECT_EQ(top->getBounds(), juce::Rectangle<int>(0, 0, 60, 40));
    EXPECT_EQ(bottom->getBounds(), juce::Rectangle<int>(0, 45, 60, 30));
}

TEST(LayoutTest, HorizontalStackLaysChildrenLeftToRight) {
    ComponentStack stack(ComponentStack::Direction::Horizontal);
    stack.setBounds(0, 0, 10, 24);
    Probe left(20, 5);
    Probe right(30, 5);
    stack.addAndMakeVisible(left);
    stack.addAndMakeVisible(right);
    EXPECT_EQ(left.getBounds(), juce::Rectangle<int>(0, 0, 20, 24));
    EXPECT_EQ(right.getBounds(), juce::Rectangle<int>(20, 0, 30, 24));
    EXPECT_EQ(stack.getWidth(), 50);
}

TEST(LayoutTest, RemovingAnOwnedChildDestroysItAndAnUnownedOneLives) {
    ComponentStack stack(ComponentStack::Direction::Vertical);
    stack.setSize(100, 0);
    bool ownedDestroyed = false;
    bool keptDestroyed = false;
    auto ownedChild = std::make_unique<Probe>(10, 20, &ownedDestroyed);
    Probe* owned = ownedChild.get();
    stack.AddComponent(std::move(ownedChild));
    Probe kept(10, 30, &keptDestroyed);
    stack.addAndMakeVisible(kept);
    EXPECT_EQ(stack.getHeight(), 50);

    stack.removeChildComponent(owned);
    EXPECT_TRUE(ownedDestroyed);
    EXPECT_EQ(kept.getY(), 0);
    EXPECT_EQ(stack.getHeight(), 30);

    stack.removeChildComponent(&kept);
    EXPECT_FALSE(keptDestroyed);
    EXPECT_EQ(stack.getHeight(), 0);
    // No longer listened to: its size is its own business now.
    kept.setSize(10, 70);
    EXPECT_EQ(stack.getHeight(), 0);
}

TEST(LayoutTest, ReplacingTheChildrenDestroysTheOwnedOnesAndStacksTheNewOnes) {
    ComponentStack stack(ComponentStack::Direction::Vertical);
    stack.setSize(100, 0);
    bool ownedDestroyed = false;
    bool keptDestroyed = false;
    stack.AddComponent(std::make_unique<Probe>(10, 20, &ownedDestroyed));
    Probe kept(10, 30, &keptDestroyed);
    stack.addAndMakeVisible(kept);

    std::vector<std::unique_ptr<juce::Component>> rows;
    for (int height : {15, 25, 35})
        rows.push_back(std::make_unique<Probe>(10, height));
    std::vector<juce::Component*> const added{rows[0].get(), rows[1].get(), rows[2].get()};
    stack.ReplaceComponents(std::move(rows));
    EXPECT_TRUE(ownedDestroyed);
    EXPECT_FALSE(keptDestroyed);
    EXPECT_EQ(kept.getParentComponent(), nullptr);
    ASSERT_EQ(stack.getNumChildComponents(), 3);
    EXPECT_EQ(added[2]->getBounds(), juce::Rectangle<int>(0, 40, 100, 35));
    EXPECT_TRUE(added[2]->isVisible());
    EXPECT_EQ(stack.getHeight(), 75);

    // The new children are watched, the old one no longer; the new ones are owned.
    added[0]->setSize(100, 5);
    EXPECT_EQ(added[2]->getY(), 30);
    kept.setSize(10, 70);
    EXPECT_EQ(stack.getHeight(), 65);
    stack.removeChildComponent(added[1]);
    EXPECT_EQ(stack.getNumChildComponents(), 2);
    EXPECT_EQ(added[2]->getY(), 5);
}

TEST(LayoutTest, FitWidthNarrowsTheContentBesideTheScrollBar) {
    StackingViewport list(juce::Colours::red);
    list.setBounds(0, 0, 200, 100);
    for (int i = 0; i < 2; ++i)
        list.stack.AddComponent(std::make_unique<Probe>(10, 30));
    EXPECT_EQ(list.stack.getWidth(), 200);
    EXPECT_FALSE(list.viewport.isVerticalScrollBarShown() && list.viewport.getVerticalScrollBar().isVisible());

    // Taller than the visible area: the bar shows and the rows take the width beside it.
    for (int i = 0; i < 4; ++i)
        list.stack.AddComponent(std::make_unique<Probe>(10, 30));
    int const barWidth = list.viewport.getScrollBarThickness();
    EXPECT_TRUE(list.viewport.getVerticalScrollBar().isVisible());
    EXPECT_EQ(list.stack.getWidth(), 200 - barWidth);
    EXPECT_EQ(list.stack.getChildComponent(0)->getWidth(), 200 - barWidth);
    EXPECT_EQ(list.stack.getHeight(), 180);
    EXPECT_EQ(list.viewport.getVerticalScrollBar().findColour(juce::ScrollBar::thumbColourId), juce::Colours::red);
}

// Counts its calls and may delete the viewport it hears from.
class ScrollListener : public ViewportWithAutoSize::Listener {
public:
    void ViewportScrolled(ViewportWithAutoSize* viewport, juce::Rectangle<int> const& area) override {
        ++calls;
        lastArea = area;
        if (deleteViewport)
            delete viewport;
    }
    bool deleteViewport = false;
    int calls = 0;
    juce::Rectangle<int> lastArea;
};

TEST(LayoutTest, ScrollListenersHearTheVisibleAreaAndMayDeleteTheViewport) {
    Probe content(50, 400);
    ScrollListener deleting;
    ScrollListener behind;
    deleting.deleteViewport = true;

    // JUCE calls the listener added last first.
    auto* viewport = new ViewportWithAutoSize(ViewportWithAutoSize::Mode::FitWidth);
    viewport->listeners.add(&behind);
    viewport->listeners.add(&deleting);
    viewport->setViewedComponent(&content, false);
    viewport->setBounds(0, 0, 120, 100);
    viewport->setViewPosition(0, 50);
    EXPECT_EQ(content.getWidth(), 120 - viewport->getScrollBarThickness());

    // The listener in front deletes the viewport: the one behind is not called.
    EXPECT_TRUE(test::PumpUntil([&] { return deleting.calls > 0; }));
    test::PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(deleting.calls, 1);
    EXPECT_EQ(deleting.lastArea.getY(), 50);
    EXPECT_EQ(behind.calls, 0);
    // The content outlived the viewport and carries no listener of it.
    content.setSize(60, 400);
}

}  // namespace
}  // namespace kesh
