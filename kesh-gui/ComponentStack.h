#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

namespace kesh {

// Lays its children one after another, top to bottom or left to right, each as wide (or as
// high) as the stack, and makes itself exactly as long as they are, with `spacing` after
// every child. A child that changes its own size re-stacks its siblings. Children given to
// AddComponent are owned: removing one destroys it. Others are added with addAndMakeVisible
// and stay their owner's. Main thread.
class ComponentStack : public juce::Component, public juce::ComponentListener {
public:
    enum class Direction : int32_t { Vertical = 0, Horizontal = 1 };

    explicit ComponentStack(Direction stackDirection);
    // Destroys the owned children, the last first.
    ~ComponentStack() override;

    // Adds, shows and owns the child, which must already have a positive height (Vertical) or
    // width (Horizontal).
    template <typename T>
    void AddComponent(std::unique_ptr<T> component) {
        static_assert(std::is_base_of_v<juce::Component, T>, "a stack holds components");
        AddOwnedComponent(std::unique_ptr<juce::Component>(std::move(component)));
    }

    // Takes every child away (destroying the owned ones) and adds, shows and owns the given
    // ones in their order, each of a positive length along the stack, laying the stack out
    // once. Adding or removing children one at a time lays out every child each time, which
    // for thousands of rows is millions of moves.
    void ReplaceComponents(std::vector<std::unique_ptr<juce::Component>> components);

    // Places the children along the direction at their own lengths and sets the stack's
    // length to their sum (spacing after each included); nothing while a layout runs.
    void ApplyStackLayout();

    void childrenChanged() override;
    void paint(juce::Graphics& g) override;
    // Stretches the children across the stack; it does not re-stack them.
    void resized() override;
    void componentMovedOrResized(juce::Component& component, bool wasMoved, bool wasResized) override;
    // JUCE tells a parent of a removed child only while the parent shows on screen; the child
    // itself always hears of it. So a child taken out of a stack that is not showing still
    // re-stacks the rest (and is destroyed when owned), and a watched child that is deleted
    // is forgotten.
    void componentParentHierarchyChanged(juce::Component& component) override;
    void componentBeingDeleted(juce::Component& component) override;

    juce::Colour backgroundColor;
    int32_t spacing = 0;

private:
    void AddOwnedComponent(std::unique_ptr<juce::Component> component);
    void StopWatchingChildren();

    Direction direction;
    std::vector<std::unique_ptr<juce::Component>> ownedComponents;
    std::vector<juce::Component*> watchedChildren;
    // Keeps the stack's own setBounds calls from re-entering layout and resizing.
    bool inLayout = false;
    // Holds off the children's bookkeeping and layout while ReplaceComponents swaps them.
    bool replacing = false;
    bool destroying = false;
};

}  // namespace kesh
