#pragma once

namespace juce {
class Graphics;
class TableListBox;
}  // namespace juce

namespace kesh {

// The look the two selection panels give their tables: background, header and scroll-bar
// colours from the theme.
void StyleSelectionTable(juce::TableListBox& table);

// A row of a selection table: highlighted when selected, else alternating backgrounds, with
// a one-point line along its bottom.
void PaintSelectionRowBackground(juce::Graphics& g, int row, int width, int height, bool selected);

}  // namespace kesh
