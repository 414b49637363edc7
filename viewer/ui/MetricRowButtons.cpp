/*
 * Styles a row's remove button from the theme and takes a row out of its parent in two steps,
 * hidden now and detached from the message queue.
 */
#include "viewer/ui/MetricRowButtons.h"

#include "kesh-gui/UITheme.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

void StyleDestroyButton(juce::DrawableButton& button) {
    UITheme& theme = UITheme::Instance();
    button.setImages(theme.FindDrawableColorized("destroy", juce::Colour(theme.buttonIdleColor)),
                     theme.FindDrawableColorized("destroy", juce::Colour(theme.primaryColor)));
    button.setColour(juce::DrawableButton::backgroundOnColourId, juce::Colours::transparentBlack);
}

void RemoveFromParentLater(juce::Component& component) {
    component.setVisible(false);
    // The safe pointer becomes null if the component is deleted before the message runs, and the
    // callback then does nothing.
    juce::MessageManager::callAsync([row = juce::Component::SafePointer<juce::Component>(&component)] {
        if (row == nullptr)
            return;
        if (juce::Component* parent = row->getParentComponent())
            parent->removeChildComponent(row.getComponent());
    });
}

}  // namespace kesh
