/*
 * Places children one after another along the stack's direction, stretches them across it and sets
 * the stack's own length to match. Adding, removing or resizing a child leads to ApplyStackLayout
 * through JUCE's callbacks. Those callbacks also fire for changes the stack makes itself, so the
 * flags inLayout, replacing and destroying hold them off.
 */
#include "kesh-gui/ComponentStack.h"

#include <cassert>
#include <utility>

namespace kesh {
namespace {

// Sets a flag for a scope and clears it again.
class FlagScope {
public:
    explicit FlagScope(bool& scopedFlag) : flag(scopedFlag) { flag = true; }
    // Clears to false and not to the earlier value, so the layout methods return early when their
    // flag is already set instead of nesting.
    ~FlagScope() { flag = false; }
    FlagScope(FlagScope const&) = delete;
    FlagScope& operator=(FlagScope const&) = delete;

private:
    bool& flag;
};

}  // namespace

ComponentStack::ComponentStack(Direction stackDirection) : direction(stackDirection) {}

ComponentStack::~ComponentStack() {
    // Set first, because each child deleted below triggers childrenChanged, which would edit
    // ownedComponents during the loop.
    destroying = true;
    StopWatchingChildren();
    while (!ownedComponents.empty()) {
        std::unique_ptr<juce::Component> last = std::move(ownedComponents.back());
        // The entry leaves the list before its component is destroyed, so the list never holds a
        // half-destroyed child.
        ownedComponents.pop_back();
        last.reset();
    }
}

void ComponentStack::AddOwnedComponent(std::unique_ptr<juce::Component> component) {
    assert((direction == Direction::Vertical ? component->getHeight() : component->getWidth()) > 0 &&
           "a stacked child needs a positive length along the stack");
    juce::Component& child = *component;
    // Ownership comes first: adding the child runs childrenChanged, which lays out the stack at
    // once.
    ownedComponents.push_back(std::move(component));
    addAndMakeVisible(child);
}

void ComponentStack::ReplaceComponents(std::vector<std::unique_ptr<juce::Component>> components) {
    {
        // Holds off a layout per child; the scope ends before the single childrenChanged below,
        // which also destroys the old owned children.
        FlagScope const replace(replacing);
        removeAllChildren();
        for (std::unique_ptr<juce::Component>& component : components)
            AddOwnedComponent(std::move(component));
    }
    childrenChanged();
}

void ComponentStack::StopWatchingChildren() {
    for (juce::Component* child : watchedChildren)
        child->removeComponentListener(this);
    watchedChildren.clear();
}

void ComponentStack::ApplyStackLayout() {
    if (inLayout)
        return;
    FlagScope const layout(inLayout);
    int position = 0;
    for (juce::Component* child : getChildren()) {
        if (direction == Direction::Vertical) {
            child->setBounds(0, position, getWidth(), child->getHeight());
            position += child->getHeight() + spacing;
        } else {
            child->setBounds(position, 0, child->getWidth(), getHeight());
            position += child->getWidth() + spacing;
        }
    }
    // The length includes a gap after the last child: heights 20 and 30 with spacing 4 put them at
    // 0 and 24 and give 58.
    if (direction == Direction::Vertical)
        setSize(getWidth(), position);
    else
        setSize(position, getHeight());
    // Whoever watches the stack may change its breadth in answer to the new length (a
    // viewport fitting it beside a scroll bar that just appeared); resized() is held off
    // meanwhile, so the children are stretched here.
    for (juce::Component* child : getChildren()) {
        if (direction == Direction::Vertical)
            child->setSize(getWidth(), child->getHeight());
        else
            child->setSize(child->getWidth(), getHeight());
    }
}

void ComponentStack::childrenChanged() {
    if (destroying || replacing)
        return;
    StopWatchingChildren();
    for (juce::Component* child : getChildren()) {
        child->addComponentListener(this);
        watchedChildren.push_back(child);
    }
    // An owned child that was taken out of the stack is destroyed; the ones behind it close up.
    std::erase_if(ownedComponents, [this](std::unique_ptr<juce::Component> const& owned) {
        return owned->getParentComponent() != this;
    });
    ApplyStackLayout();
}

void ComponentStack::paint(juce::Graphics& g) {
    g.fillAll(backgroundColor);
}

void ComponentStack::resized() {
    // ApplyStackLayout sets the stack's size itself and stretches the children afterwards.
    if (inLayout)
        return;
    FlagScope const layout(inLayout);
    for (juce::Component* child : getChildren()) {
        if (direction == Direction::Vertical)
            child->setSize(getWidth(), child->getHeight());
        else
            child->setSize(child->getWidth(), getHeight());
    }
}

void ComponentStack::componentMovedOrResized(juce::Component&, bool, bool wasResized) {
    // A child that only moved keeps its length, so the stack need not change.
    if (wasResized && !inLayout)
        ApplyStackLayout();
}

void ComponentStack::componentParentHierarchyChanged(juce::Component& component) {
    // This also fires when the stack itself gets a new parent; only a child that has left matters.
    if (component.getParentComponent() != this)
        childrenChanged();
}

void ComponentStack::componentBeingDeleted(juce::Component& component) {
    // Forgets the pointer, which StopWatchingChildren would otherwise use after the child is gone.
    std::erase(watchedChildren, &component);
}

}  // namespace kesh
