#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace kesh {

class AppState;
struct TimelineSelectionState;

// The profiler view's bottom panel while the timeline shows: the activities of the selected
// stretch of time by name, with their total and average wall and self times drawn as bars
// against the largest of each column and their occurrences, sortable by any column. Main
// thread.
class ComponentSelectionTimeline : public juce::Component {
public:
    ComponentSelectionTimeline();
    ~ComponentSelectionTimeline() override;

    // Shows the state's selection, in the header's current sort, while the timeline is the
    // view, and nothing in the hot-path view; the same selection object as shown changes
    // nothing.
    void StateChanged(AppState const& state);
    // Empties the table; the next selection shows even if it is the object shown before.
    void ResetUI();

    void resized() override;
    void paint(juce::Graphics& g) override;

    // What a cell shows; empty outside the table.
    juce::String GetCellText(int row, int columnId) const;

    juce::TableListBox& GetTable() { return table; }

    class Model;

private:
    void RemoveModel();

    juce::TableListBox table;
    std::unique_ptr<Model> model;
    std::shared_ptr<TimelineSelectionState const> shownSelection;
};

}  // namespace kesh
