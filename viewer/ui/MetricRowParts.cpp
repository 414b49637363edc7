/*
 * Holds what metric rows and their areas share: the remove button's look, the background with its
 * title band, the deferred removal of a row, and the reading of a drag's identifiers.
 */
#include "viewer/ui/MetricRowParts.h"

#include "kesh-gui/UITheme.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>

namespace kesh {

void StyleDestroyButton(juce::DrawableButton& button) {
    UITheme& theme = UITheme::Instance();
    button.setImages(theme.FindDrawableColorized("destroy", juce::Colour(theme.buttonIdleColor)),
                     theme.FindDrawableColorized("destroy", juce::Colour(theme.primaryColor)));
    button.setColour(juce::DrawableButton::backgroundOnColourId, juce::Colours::transparentBlack);
}

void PaintMetricAreaBackground(juce::Graphics& g, int width, int height) {
    constexpr int kBandHeight = 28;
    auto const& layers = UITheme::Instance().layerColors;
    g.fillAll(juce::Colour(layers[4]));
    g.setColour(juce::Colour(layers[7]));
    g.fillRect(0, 0, width, kBandHeight);
    // The line has the background's own colour, so it stands out only where it crosses the band,
    // which must be painted first. At width 200 it is the column x = 172.
    if (height >= 1) {
        g.setColour(juce::Colour(layers[4]));
        g.fillRect(width - kBandHeight, 0, 1, height);
    }
}

void RemoveFromParentLater(juce::Component& component) {
    component.setVisible(false);
    juce::MessageManager::callAsync([row = juce::Component::SafePointer<juce::Component>(&component)] {
        if (row == nullptr)
            return;
        if (juce::Component* parent = row->getParentComponent())
            parent->removeChildComponent(row.getComponent());
    });
}

std::vector<uint16_t> ParseDraggedIDs(juce::var const& description) {
    std::vector<uint16_t> ids;
    // "12,x,65537" gives 12, 0 and 1: text without a leading number reads as 0, and the cast keeps
    // the low 16 bits.
    for (juce::String const& piece : juce::StringArray::fromTokens(description.toString(), ",", ""))
        ids.push_back(static_cast<uint16_t>(std::atoi(piece.toRawUTF8())));
    return ids;
}

}  // namespace kesh
