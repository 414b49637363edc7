/*
 * Builds the save dialog: a content component that checks the typed name and posts the save
 * request, and the window that shows and hides it. Text, archive and show events lead to
 * UpdateErrorState, which decides the message and whether "Save" is enabled; Save and Cancel then
 * act only while their buttons are enabled, however they were reached. Save turns the dialog busy
 * and hands a Save event to the application's sink; the application answers with SetSaveProgress
 * and ends with FinishSave. Until that last call the controls stay disabled and the progress bar
 * stays modal.
 */
#include "viewer/ui/DialogWindowSaveSession.h"

#include "viewer/ui/IApplication.h"
#include "viewer/ui/JuceText.h"
#include "viewer/ui/WindowStyle.h"

#include "kesh-core/IO/File.h"

#include "viewer/state/EventSink.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace kesh {
namespace {

// Menu::menuItemSelected passes the same 400 by 163 when it shows the dialog, so the two places
// have to change together.
constexpr int kDialogWidth = 400;
constexpr int kDialogHeight = 163;
constexpr char const* kDisconnectWarning = "Session will disconnect prior to saving.";

void StyleRow(ComponentProperty& row) {
    row.labelWidthMode = 0;
    row.labelWidth = 148;
    row.labelGap = 8;
    row.label.setJustificationType(juce::Justification::centredRight);
}

// The longest file name, in bytes, that the traces folder takes: asked of the folder, or of the
// one above it while it is not made yet; the usual limit when neither answers.
size_t FileNameLimit(File const& folder) {
    // pathconf gives -1 for a path that does not exist, so a traces folder not made yet falls
    // through to its parent.
    for (File const& asked : {folder, folder.GetParentFolder()}) {
        long const limit = ::pathconf(asked.GetSTDPath().c_str(), _PC_NAME_MAX);
        if (limit > 0)
            return static_cast<size_t>(limit);
    }
    return NAME_MAX;
}

}  // namespace

ComponentSaveSession::ComponentSaveSession(IApplication& application)
    : app(application),
      sink(application.GetEventSink()),
      nameRow("Name:", String()),
      archiveRow("Archive:", true),
      progressBar(progress),
      saveButton("Save"),
      cancelButton("Cancel") {
    StyleRow(nameRow);
    StyleRow(archiveRow);
    juce::TextEditor& name = GetNameEditor();
    StyleFlatTextEditor(name);
    name.setTextToShowWhenEmpty("Enter trace name", ThemeColour(&UITheme::errorColor));
    name.addListener(this);
    GetArchiveToggle().addListener(this);
    addAndMakeVisible(nameRow);
    addAndMakeVisible(archiveRow);

    messageLabel.setText(kDisconnectWarning, juce::dontSendNotification);
    messageLabel.setJustificationType(juce::Justification::centred);
    messageLabel.setColour(juce::Label::textColourId, ThemeColour(&UITheme::errorColor));
    addAndMakeVisible(messageLabel);
    addChildComponent(progressBar);

    for (juce::TextButton* button : {&saveButton, &cancelButton}) {
        StyleFlatButton(*button);
        button->addListener(this);
        addAndMakeVisible(*button);
    }
    UpdateErrorState();
}

// The modal state ends while the bar still exists, even if another modal component lies above it.
ComponentSaveSession::~ComponentSaveSession() {
    if (progressBar.isCurrentlyModal(false))
        progressBar.exitModalState(0);
    GetNameEditor().removeListener(this);
    GetArchiveToggle().removeListener(this);
}

void ComponentSaveSession::UpdateErrorState() {
    File const folder = app.GetTracesFolder();
    String const name = FromJuce(GetNameEditor().getText());
    bool const empty = name.IsEmpty();
    String const archiveName = FromJuce(GetNameEditor().getText() + ".vtr");
    String const folderName = FromJuce(GetNameEditor().getText() + "/");
    // Both forms count whatever the toggle says: "run1" clashes with "run1.vtr" as well as with a
    // folder "run1". An empty name is left out, since its candidates would be just ".vtr" and "/".
    bool const clash = !empty && (folder.GetChildFile(archiveName).Exists() || folder.GetChildFile(folderName).Exists());
    bool const invalid = File::MakeValidFilename(name) != name;
    // Refused here, not by the rename at the end of a save that wrote the whole session: the name
    // the save writes, with ".vtr" only for an archive.
    size_t const limit = FileNameLimit(folder);
    // The limit counts UTF-8 bytes, not characters. With a limit of 255, a name of 252 bytes
    // passes as a folder but not as an archive, where ".vtr" makes it 256; this is why toggling
    // the archive box runs the check again.
    bool const tooLong = (GetArchiveToggle().getToggleState() ? archiveName : name).GetNumBytes() > limit;

    juce::String message;
    if (!saveFailure.IsEmpty())
        message += "Saving failed: " + ToJuce(saveFailure) + "\n";
    if (clash)
        message += "Tracefile already exists.\n";
    if (empty)
        message += "Name cannot be empty.\n";
    if (invalid)
        message += "Name cannot contain special characters.\n";
    if (tooLong)
        message += "Name is too long: a file name takes at most " + juce::String(limit) + " bytes.\n";
    // The disconnect warning only informs: it shows the label but does not hold "Save" back.
    if (sessionConnected)
        message += kDisconnectWarning;
    messageLabel.setText(message, juce::dontSendNotification);
    messageLabel.setVisible(!busy &&
                            (!saveFailure.IsEmpty() || clash || empty || invalid || tooLong || sessionConnected));
    saveButton.setEnabled(!busy && !clash && !empty && !invalid && !tooLong);
}

// The progress bar holds a reference to `progress` and polls it by itself, so storing the value is
// enough to move it.
void ComponentSaveSession::SetSaveProgress(float value) {
    progress = static_cast<double>(value);
}

// SetBusy(false) enables "Save" unconditionally, so the check has to follow it to disable the
// button again for a name that now clashes or is otherwise refused.
void ComponentSaveSession::FinishSave(String const& failure) {
    saveFailure = failure;
    SetBusy(false);
    UpdateErrorState();
}

void ComponentSaveSession::SetBusy(bool isBusy) {
    busy = isBusy;
    GetNameEditor().setEnabled(!busy);
    GetArchiveToggle().setEnabled(!busy);
    messageLabel.setVisible(!busy);
    progressBar.setVisible(busy);
    saveButton.setEnabled(!busy);
    cancelButton.setEnabled(!busy);
    if (busy)
        progressBar.enterModalState(true);
    else if (progressBar.isCurrentlyModal(false))
        progressBar.exitModalState(0);
}

// Space is given out from the top, each part taking at most what remains, so no height goes
// negative in a small window. At 400 by 163, the rows end at 58, the message gets the 73 pixels
// below, and the buttons stand at 131, leaving 12 at the bottom. "Save" spans 90 to 190 and
// "Cancel" 210 to 310, even about the centre at 200.
void ComponentSaveSession::resized() {
    int const width = getWidth();
    int const height = getHeight();
    int const column = std::max(width - 16, 0);
    int const room = std::max(height - 24, 0);
    int const nameHeight = std::min(room, 20);
    nameRow.setBounds(8, 12, column, nameHeight);
    int remaining = room - nameHeight;
    int const gap = std::min(remaining, 6);
    remaining -= gap;
    int const archiveHeight = std::min(remaining, 20);
    archiveRow.setBounds(8, 12 + nameHeight + gap, column, archiveHeight);
    remaining -= archiveHeight;
    int const archiveBottom = archiveRow.getBottom();
    int const buttonHeight = std::min(remaining, 20);
    int const middle = remaining - buttonHeight;
    int const buttonY = archiveBottom + middle;
    saveButton.setBounds(column / 2 - 102, buttonY, 100, buttonHeight);
    cancelButton.setBounds(column / 2 + 18, buttonY, 100, buttonHeight);
    messageLabel.setBounds(8, archiveBottom, column, middle);

    // The look and feel draws the spinning indicator only in a square: the largest one,
    // centred in the indicator's area.
    juce::Rectangle<int> const area(16, archiveBottom + 8, std::max(width - 16, 16) - 16, std::max(middle - 16, 0));
    int const side = std::min(area.getWidth(), area.getHeight());
    progressBar.setBounds(area.withSizeKeepingCentre(side, side));
}

// Gets the keys that the focused child did not use; the name field reports Return and Escape
// through its listener calls instead. Both keys count as handled even when Save or Cancel declines
// to act.
bool ComponentSaveSession::keyPressed(juce::KeyPress const& key) {
    if (key == juce::KeyPress::returnKey) {
        Save();
        return true;
    }
    if (key == juce::KeyPress::escapeKey) {
        Cancel();
        return true;
    }
    return false;
}

void ComponentSaveSession::textEditorTextChanged(juce::TextEditor&) {
    UpdateErrorState();
}

void ComponentSaveSession::textEditorReturnKeyPressed(juce::TextEditor&) {
    Save();
}

void ComponentSaveSession::textEditorEscapeKeyPressed(juce::TextEditor&) {
    Cancel();
}

void ComponentSaveSession::buttonClicked(juce::Button* button) {
    if (button == &GetArchiveToggle())
        UpdateErrorState();
    else if (button == &saveButton)
        Save();
    else if (button == &cancelButton)
        Cancel();
}

// Return arrives here without going through the button, so the button's enabled state is the one
// gate against a refused name or a second save while one runs.
void ComponentSaveSession::Save() {
    if (!saveButton.isEnabled())
        return;
    auto event = std::make_unique<DialogWindowSaveSession::Save>(FromJuce(GetNameEditor().getText()),
                                                                 GetArchiveToggle().getToggleState());
    // Busy until the application reports the save's end, whatever progress it reports meanwhile.
    progress = 0.0;
    saveFailure = String();
    // Busy comes before the event, so a FinishSave called from within EventProduced is not
    // overwritten afterwards.
    SetBusy(true);
    sink.EventProduced(std::move(event));
}

// Does nothing during a save, as SetBusy disables the button. The check runs again to take the
// dropped failure out of the message.
void ComponentSaveSession::Cancel() {
    if (!cancelButton.isEnabled())
        return;
    saveFailure = String();
    UpdateErrorState();
    if (auto* window = findParentComponentOfClass<juce::DialogWindow>(); window && window->isVisible())
        window->setVisible(false);
}

DialogWindowSaveSession::DialogWindowSaveSession(IApplication& application)
    : juce::DialogWindow("Save Session", LayerColour(0), false, true), app(application), content(application) {
    setUsingNativeTitleBar(true);
    // The content needs its size first, because setContentNonOwned with true fits the window to
    // it.
    content.setSize(kDialogWidth, kDialogHeight);
    setContentNonOwned(&content, true);
    setAlwaysOnTop(true);
    setVisible(false);
}

DialogWindowSaveSession::~DialogWindowSaveSession() {
    // The content is a member and is destroyed before the base window, which must let go of it
    // first.
    clearContentComponent();
}

// Unlike Cancel, this keeps a failure message for the next showing.
void DialogWindowSaveSession::closeButtonPressed() {
    if (!isCurrentlyBlockedByAnotherModalComponent() && isVisible())
        setVisible(false);
}

void DialogWindowSaveSession::visibilityChanged() {
    juce::DialogWindow::visibilityChanged();  // brings the window to the front with the focus
    // The name field is disabled during a save, which leaves the focus with the modal progress
    // bar.
    if (isShowing() && content.GetNameEditor().isEnabled()) {
        // The last name, selected: typing replaces it, Return keeps it.
        content.GetNameEditor().grabKeyboardFocus();
        content.GetNameEditor().selectAll();
    }
}

// Does not select the text again, so returning to the window does not set up a half-typed name to
// be replaced.
void DialogWindowSaveSession::focusGained(FocusChangeType) {
    if (isShowing() && content.GetNameEditor().isEnabled())
        content.GetNameEditor().grabKeyboardFocus();
}

bool DialogWindowSaveSession::escapeKeyPressed() {
    content.Cancel();
    return true;
}

}  // namespace kesh
