/*
 * Maps numbered layers of the theme onto a table's parts and rows, so that rows, header and lines
 * differ by shade alone.
 */
#include "viewer/ui/SelectionTableStyle.h"

#include "kesh-gui/UITheme.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {
namespace {

juce::Colour Layer(size_t index) {
    return juce::Colour(UITheme::Instance().layerColors[index]);
}

}  // namespace

void StyleSelectionTable(juce::TableListBox& table) {
    UITheme const& theme = UITheme::Instance();
    table.setColour(juce::ListBox::backgroundColourId, Layer(2));
    juce::TableHeaderComponent& header = table.getHeader();
    header.setColour(juce::TableHeaderComponent::backgroundColourId, Layer(4));
    header.setColour(juce::TableHeaderComponent::textColourId, juce::Colour(theme.primaryColor));
    header.setColour(juce::TableHeaderComponent::outlineColourId, Layer(6));
    table.getVerticalScrollBar().setColour(juce::ScrollBar::thumbColourId, juce::Colour(theme.secondaryColor));
    table.getHorizontalScrollBar().setColour(juce::ScrollBar::thumbColourId, juce::Colour(theme.secondaryColor));
}

void PaintSelectionRowBackground(juce::Graphics& g, int row, int width, int height, bool selected) {
    // Even rows take layer 2, the colour StyleSelectionTable gives the list behind them, so row 0
    // blends with the empty area and row 1 stands out in layer 3.
    g.fillAll(selected ? Layer(5) : Layer(row % 2 == 0 ? 2 : 3));
    if (width >= 1) {
        g.setColour(Layer(4));
        // Drawn after the fill, on the last pixel row: y 19 when the height is 20.
        g.fillRect(0, height - 1, width, 1);
    }
}

}  // namespace kesh
