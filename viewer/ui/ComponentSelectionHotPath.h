#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace kesh {

class AppState;
struct HotPathSelectionState;

// The profiler view's bottom panel while the hot path shows: for the node picked there, the
// "Stack" table (the node and its ancestors with their shares of the time) beside the
// "Children" table (its children with their shares of the node's time). Main thread.
class ComponentSelectionHotPath : public juce::Component {
public:
    ComponentSelectionHotPath();
    ~ComponentSelectionHotPath() override;

    // Shows the state's pick while the hot path is the view, and nothing in the timeline
    // view; the same selection object as shown changes nothing.
    void StateChanged(AppState const& state);
    // Empties both tables; the next pick shows even if it is the object shown before.
    void ResetUI();

    void resized() override;
    void paint(juce::Graphics& g) override;

    // What a cell of the stack (children) table shows; empty outside the table.
    juce::String GetStackCellText(int row, int columnId) const;
    juce::String GetChildrenCellText(int row, int columnId) const;

    juce::TableListBox& GetStackTable() { return stackTable; }
    juce::TableListBox& GetChildrenTable() { return childrenTable; }

    class StackModel;
    class ChildrenModel;

private:
    void RemoveModels();

    juce::TableListBox stackTable;
    std::unique_ptr<StackModel> stackModel;
    juce::TableListBox childrenTable;
    std::unique_ptr<ChildrenModel> childrenModel;
    std::shared_ptr<HotPathSelectionState const> shownSelection;
    bool firstLayout = true;
};

}  // namespace kesh
