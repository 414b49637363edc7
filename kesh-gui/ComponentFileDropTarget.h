#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace kesh {

// A base for components that take files dropped on them: while files are dragged over it,
// it outlines itself just inside its bounds, in the accept colour when the subclass wants
// the files (isInterestedInFileDrag) and in the decline colour when it doesn't. A subclass
// that handles the drop overrides filesDropped and resets `dropState` to 0 the same way.
// Main thread.
class ComponentFileDropTarget : public juce::Component, public juce::FileDragAndDropTarget {
public:
    ComponentFileDropTarget(juce::Colour const& acceptColour, juce::Colour const& declineColour,
                            int32_t borderThicknessPixels);

    void paintOverChildren(juce::Graphics& g) override;
    void fileDragEnter(juce::StringArray const& files, int x, int y) override;
    void fileDragExit(juce::StringArray const& files) override;
    void filesDropped(juce::StringArray const& files, int x, int y) override;

    juce::Colour acceptColor;
    juce::Colour declineColor;
    int32_t borderThickness;
    // 0 no drag; 1 files the target doesn't want; 2 files it wants.
    int32_t dropState = 0;
};

}  // namespace kesh
