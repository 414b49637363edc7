#pragma once

#include "kesh-gui/ComponentProperty.h"

#include "kesh-core/String.h"

#include "viewer/state/UIEvent.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

class EventSink;
class IApplication;

// The save dialog's content: the name and archive rows, the message line, and "Save" and
// "Cancel". It checks the name as the user types; from "Save" until the application reports
// the save's end it is busy: a progress indicator holds the modal state, so no window of
// the viewer takes input. Return saves as "Save" does and Escape cancels as "Cancel" does,
// wherever the focus is in the dialog. Message thread.
class ComponentSaveSession : public juce::Component, public juce::TextEditor::Listener, public juce::Button::Listener {
public:
    explicit ComponentSaveSession(IApplication& app);
    ~ComponentSaveSession() override;

    // Checks the name against the traces folder and shows, in this order, "Tracefile already
    // exists.", "Name cannot be empty.", "Name cannot contain special characters." and the
    // disconnect warning; "Save" is enabled exactly when none of the first three holds.
    void UpdateErrorState();
    // Shows how far the running save is (0 to 1). The value alone never ends the busy state:
    // a save that has just begun reports 0.
    void SetSaveProgress(float progress);
    // The save has ended: the controls take input again and the progress indicator leaves
    // the modal state. A save that failed leaves its cause, `failure`, as the message's first
    // line until the next save or the dialog is cancelled.
    void FinishSave(String const& failure = String());
    bool IsBusy() const { return busy; }

    void resized() override;
    bool keyPressed(juce::KeyPress const& key) override;
    void textEditorTextChanged(juce::TextEditor& editor) override;
    void textEditorReturnKeyPressed(juce::TextEditor& editor) override;
    void textEditorEscapeKeyPressed(juce::TextEditor& editor) override;
    void buttonClicked(juce::Button* button) override;

    // Saving will disconnect the live session first; the menu sets it before showing the dialog.
    bool sessionConnected = false;

    // For tests and the application: the parts as the user sees them.
    juce::TextEditor& GetNameEditor() { return std::get<juce::TextEditor>(nameRow.editor); }
    juce::ToggleButton& GetArchiveToggle() { return std::get<juce::ToggleButton>(archiveRow.editor); }
    juce::Label& GetMessageLabel() { return messageLabel; }
    juce::Component& GetProgressIndicator() { return progressBar; }
    juce::TextButton& GetSaveButton() { return saveButton; }
    juce::TextButton& GetCancelButton() { return cancelButton; }
    ComponentProperty& GetNameRow() { return nameRow; }
    ComponentProperty& GetArchiveRow() { return archiveRow; }

    // What "Save" and "Cancel" do, each only while its button is enabled.
    void Save();
    void Cancel();

private:
    void SetBusy(bool isBusy);

    IApplication& app;
    EventSink& sink;
    ComponentProperty nameRow;
    ComponentProperty archiveRow;
    juce::Label messageLabel;
    double progress = 0.0;
    juce::ProgressBar progressBar;
    juce::TextButton saveButton;
    juce::TextButton cancelButton;
    bool busy = false;
    String saveFailure;
};

// The dialog that asks for the name and form of a saved session. The application creates it
// once, hidden; the menu shows it. Message thread.
class DialogWindowSaveSession : public juce::DialogWindow {
public:
    // The user asked to save the open session under `name` in the traces folder, as one
    // archive or as a folder.
    struct Save : UIEvent {
        Save(String traceName, bool asArchive) : name(std::move(traceName)), archive(asArchive) {}
        String name;
        bool archive;
    };

    explicit DialogWindowSaveSession(IApplication& app);
    ~DialogWindowSaveSession() override;

    // Hides the dialog, unless a save (or any other modal component) blocks it.
    void closeButtonPressed() override;
    // Shown, the name field takes the keyboard focus, so the user types the name at once; the
    // focus that the window itself gets (as a window manager activates it) goes on to it.
    void visibilityChanged() override;
    void focusGained(FocusChangeType cause) override;
    // Escape with the focus on the window itself cancels as it does inside the content.
    bool escapeKeyPressed() override;

    ComponentSaveSession& GetContent() { return content; }

private:
    IApplication& app;
    ComponentSaveSession content;
};

}  // namespace kesh
