/*
 * Builds a row from a label and the one editor that suits the type of the value, then splits the
 * row's width between them. The editor lives inside a variant member, so it is constructed in
 * place and the stack holds it as a child without owning it.
 */
#include "kesh-gui/ComponentProperty.h"

#include <algorithm>
#include <cmath>

namespace kesh {

ComponentProperty::ComponentProperty(juce::String const& name, Value const& value)
    : ComponentStack(Direction::Horizontal), label(juce::String(), name) {
    addAndMakeVisible(label);
    juce::Component* added = nullptr;
    if (auto const* file = std::get_if<juce::File>(&value)) {
        auto& chooser = editor.emplace<juce::FilenameComponent>(juce::String(), *file, true, true, true, juce::String(),
                                                                juce::String(), TRANS("Select Folder"));
        chooser.setCurrentFile(*file, false, juce::dontSendNotification);
        added = &chooser;
    } else if (auto const* text = std::get_if<String>(&value)) {
        auto& field = editor.emplace<juce::TextEditor>(juce::String(), static_cast<juce::juce_wchar>(0));
        // The byte count is passed along, so the text needs no terminator, and false keeps the
        // change from being announced.
        field.setText(juce::String::fromUTF8(text->GetCString(), static_cast<int>(text->GetNumBytes())), false);
        added = &field;
    } else {
        auto& box = editor.emplace<juce::ToggleButton>();
        box.setToggleState(std::get<bool>(value), juce::dontSendNotification);
        added = &box;
    }
    addAndMakeVisible(*added);
    setSize(0, 24);
}

ComponentProperty::~ComponentProperty() {
    // Counting down keeps the indices valid. Each removal also makes the stack stop watching that
    // child, so the base destructor finds no pointer to a destroyed member.
    for (int i = getNumChildComponents(); i-- > 0;)
        removeChildComponent(i);
}

void ComponentProperty::resized() {
    int const width = getWidth();
    int const height = getHeight();
    int wanted = labelWidth;
    if (labelWidthMode == 1)
        wanted = width / 2;
    else if (labelWidthMode == 2)
        wanted = static_cast<int>(std::ceil(label.getFont().getStringWidthFloat(label.getText()))) + 8;

    // With a wanted width of 100 and a gap of 4, a row of 200 gives the editor 96 pixels from x
    // 104; a row of 60 gives the label all 60 and leaves gap and editor 0.
    int const labelW = std::min(width, wanted);
    label.setBounds(0, 0, labelW, height);
    int const gap = std::min(labelGap, width - labelW);
    int const x = labelW + gap;
    int const w = width - labelW - gap;
    if (auto* box = std::get_if<juce::ToggleButton>(&editor))
        box->setBounds(x - 3, 0, w, height);
    else if (auto* chooser = std::get_if<juce::FilenameComponent>(&editor))
        chooser->setBounds(x, 0, w, height);
    else if (auto* field = std::get_if<juce::TextEditor>(&editor))
        field->setBounds(x, 0, w, height);
}

}  // namespace kesh
