#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>

namespace kesh {

// A base for components that take files dropped on them: while files are dragged over it,
// it outlines itself just inside its bounds, in the accept colour when the subclass wants
// the files (WantsFiles) and in the decline colour when it doesn't. A subclass that handles
// the drop overrides filesDropped, acts only on files it wants, and resets `dropState` to 0
// the same way. Main thread.
class ComponentFileDropTarget : public juce::Component, public juce::FileDragAndDropTarget {
public:
    ComponentFileDropTarget(juce::Colour const& acceptColour, juce::Colour const& declineColour,
                            int32_t borderThicknessPixels);

    // The subclass's decision: whether it takes these files.
    virtual bool WantsFiles(juce::StringArray const& files) = 0;

    // Yes to every drag: JUCE routes a drag, and its enter and exit, only to a target that
    // says yes here, and the decline outline must show for files the target doesn't want.
    bool isInterestedInFileDrag(juce::StringArray const& files) final;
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
