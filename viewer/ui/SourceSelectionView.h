#pragma once

#include "viewer/ui/AvailableDataSource.h"
#include "viewer/ui/TreeViewItemDataSource.h"

#include "kesh-gui/ComponentFileDropTarget.h"

#include "viewer/state/UIEvent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>
#include <vector>

namespace kesh {

// The main window's content while no session is open: under "Select Source", the saved
// traces and the programs the application knows of, a line that shows discovery scanning,
// and the buttons "GO!", "Open Sampler", "Import Trace" and the example program's. It takes
// one dropped trace-event JSON file. It opens nothing itself: every choice is a UIEvent
// posted to the nearest enclosing EventSink (dropped when there is none). Message thread.
class SourceSelectionView : public ComponentFileDropTarget,
                            public juce::Button::Listener,
                            public TreeViewItemDataSource::Listener,
                            public juce::Timer {
public:
    // The user chose a source: "GO!", a double-click, or an import.
    struct SelectionCompleted : UIEvent {
        explicit SelectionCompleted(AvailableDataSource chosen) : source(std::move(chosen)) {}
        AvailableDataSource source;
    };
    struct LaunchSampler : UIEvent {};
    struct ToggleExampleRunning : UIEvent {};
    // A saved trace was deleted from the traces folder (or its deletion was refused or failed).
    struct TraceFileDeleted : UIEvent {
        explicit TraceFileDeleted(String deletedPath) : path(std::move(deletedPath)) {}
        String path;
    };

    // The least size at which every control shows whole and apart: the list's column of 400,
    // and below the title's 143 a list of its full 167, the status line and the buttons under
    // it (128), the area of "GO!" (150) less its margin above (25), and the 30 at the bottom.
    // The window scrolls the screen when it is smaller.
    static constexpr int kLeastWidth = 400;
    static constexpr int kLeastHeight = 143 + 167 + 128 + 150 - 25 + 30;

    SourceSelectionView();
    ~SourceSelectionView() override;

    // Sorts the sources and shows them; an unchanged list changes nothing (selection, scroll
    // position and an open menu survive). Rows exist for saved traces and applications only.
    void SetDataSources(std::vector<AvailableDataSource> sources);
    // "GO!" is enabled, in the theme's good colour, exactly while a row is selected.
    void UpdateUIState();
    // The example button offers to stop the example while it runs, and to launch it otherwise;
    // the application tells the screen when that changed without a click (the example ended,
    // or it could not start).
    void SetExampleRunning(bool running);
    // The status line under the list shows the text, in the theme's warning colour, in place of
    // the discovery's until the user selects a row or presses a button.
    void ShowNotice(juce::String text);
    // Which of the viewer's folders can't be written and why, shown under the title, across
    // the screen's width and in the warning colour, until it is set empty.
    void ShowStorageProblem(juce::String text);

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;
    // Return in the list opens the selected row, as a double-click does.
    bool keyPressed(juce::KeyPress const& key) override;
    // Exactly one file whose path ends with ".json" (imported) or ".vtr" (a saved session,
    // opened); other drags show the decline outline.
    bool WantsFiles(juce::StringArray const& files) override;
    void filesDropped(juce::StringArray const& files, int x, int y) override;
    void buttonClicked(juce::Button* button) override;
    void timerCallback() override;

    void ItemSelectionChanged() override;
    void ItemDoubleClicked() override;
    void ItemMenuRequested() override;

    // The application copies the configuration's networking switch here.
    bool networkingEnabled = true;
    // And the number of programs that discovery refuses for want of room: while there are
    // any, the scanning line says so in their place.
    size_t refusedPrograms = 0;
    // And why discovery cannot run although networking is on; while not empty, the scanning
    // line shows it in place of everything above.
    juce::String discoveryProblem;
    // Saved traces are deleted only inside this folder.
    File tracesFolder;
    // How the screen asks the user, replaceable in tests: a popup menu shown at the screen
    // area (the item's id, 0 when dismissed), and the choice of a trace file to import.
    std::function<int(juce::PopupMenu& menu, juce::Rectangle<int> screenArea)> showMenu;
    std::function<std::optional<juce::File>()> chooseTraceFile;

    // For tests: the parts as the user sees them.
    juce::TreeView& GetTree() { return tree; }
    juce::Label& GetScanningLabel() { return scanningLabel; }
    juce::Label& GetStorageLabel() { return storageLabel; }
    juce::TextButton& GetGoButton() { return goButton; }
    juce::TextButton& GetImportButton() { return importButton; }
    juce::TextButton& GetExampleButton() { return exampleButton; }
    juce::TextButton& GetSamplerButton() { return samplerButton; }
    std::vector<AvailableDataSource> const& GetDataSources() const { return dataSources; }

private:
    class ItemContainer : public juce::TreeViewItem {
    public:
        bool mightContainSubItems() override { return true; }
        int getItemHeight() const override { return 20; }
    };
    // The list, with the focus ring while it has the keyboard focus.
    class TreeViewNoFileDrag : public juce::TreeView {
    public:
        bool isInterestedInFileDrag(juce::StringArray const&) override { return false; }
        void paintOverChildren(juce::Graphics& g) override;
        void focusGained(FocusChangeType) override { repaint(); }
        void focusLost(FocusChangeType) override { repaint(); }
    };

    void Post(std::unique_ptr<UIEvent> event);
    // Back to the discovery's status.
    void ClearNotice();
    TreeViewItemDataSource* GetFirstSelectedRow() const;
    void ImportTrace(juce::File const& file);
    // Deletes a saved trace only when it lies inside the traces folder with no link on the way.
    bool DeleteSavedTrace(File const& trace) const;

    ItemContainer root;
    TreeViewNoFileDrag tree;
    juce::Label scanningLabel;
    juce::Label storageLabel;
    juce::TextButton samplerButton{"Open Sampler"};
    juce::TextButton exampleButton{"Launch Example"};
    juce::TextButton importButton{"Import Trace"};
    juce::TextButton goButton{"GO!"};
    juce::Colour openButtonIdleColour;
    bool exampleRunning = false;
    std::vector<AvailableDataSource> dataSources;
    int scanStep = 0;
    juce::String notice;
};

}  // namespace kesh
