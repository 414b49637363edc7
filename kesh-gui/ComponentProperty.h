#pragma once

#include "kesh-gui/ComponentStack.h"

#include "kesh-core/String.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <variant>

namespace kesh {

// A labelled settings row: the property's name on the left, then its editor, chosen by the
// value's type: a folder chooser for a file, a text field for text, a check box for a flag.
// Owners read the edited value from `editor`. A horizontal stack: adding its children and
// every later size change of a child stack them side by side, while resizing the row places
// label, gap and editor by the rule of `resized`. Main thread.
class ComponentProperty : public ComponentStack {
public:
    using Value = std::variant<juce::File, String, bool>;
    using Editor = std::variant<std::monostate, juce::FilenameComponent, juce::TextEditor, juce::ToggleButton>;

    ComponentProperty(juce::String const& name, Value const& value);
    // Removes the children, the last first, before the editor and label go.
    ~ComponentProperty() override;

    // The label takes the width `labelWidthMode` asks for, at most the row's; then the gap, at
    // most what is left; the editor the rest (a check box 3 pixels further left).
    void resized() override;

    // 0: `labelWidth`; 1: half the row; 2: the label's text width in its font, rounded up, + 8.
    int32_t labelWidthMode = 0;
    int32_t labelWidth = 100;
    juce::Label label;
    int32_t labelGap = 4;
    Editor editor;
};

}  // namespace kesh
