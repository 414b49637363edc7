#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kesh {

// The clickable title row of a collapsible folder: the label on the left and, in the
// square at the right end, an arrow pointing up while the folder is open and down while it
// is collapsed. A plain click flips `collapsed` and calls `onToggle`, in which the owner
// shows or hides the folder's content. Owners set the label's text and font and the
// colours. Main thread.
class ComponentFolderHeader : public juce::Component {
public:
    ComponentFolderHeader();
    ~ComponentFolderHeader() override;

    // Only a click that neither dragged nor asked for a popup menu (right button, or
    // control held) toggles.
    void mouseUp(juce::MouseEvent const& event) override;
    void paint(juce::Graphics& g) override;
    void resized() override;

    juce::Colour backgroundColor;
    std::function<void()> onToggle;
    juce::Label label{juce::String(), "Unnamed Folder"};
    juce::Colour idleColor = juce::Colours::grey;
    juce::Colour hoverColor = juce::Colours::white;
    bool collapsed = false;

private:
    juce::Path upArrow;
    juce::Path downArrow;
};

}  // namespace kesh
