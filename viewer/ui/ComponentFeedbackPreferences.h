#pragma once

#include "kesh-gui/ComponentProperty.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <future>
#include <vector>

namespace kesh {

class IApplication;

// The preferences' feedback page: name, e-mail and message, sent with the log file if the
// user wishes as a form post to the configured endpoint, and a button that opens the log.
// The name and e-mail are saved with every keystroke. The post runs on a worker thread; the
// page shows its outcome below the fields. Message thread.
class ComponentFeedbackPreferences : public juce::Component,
                                     public juce::Button::Listener,
                                     public juce::TextEditor::Listener,
                                     private juce::Timer {
public:
    // The longest the post may take to connect; a server that stalls is given up as well.
    static constexpr int kTimeoutMilliseconds = 10000;
    // At most this much of the log's end is sent.
    static constexpr int64_t kMaxLogBytes = int64_t(8) << 20;

    explicit ComponentFeedbackPreferences(IApplication& app);
    // Waits for a post that is still running (bounded by the timeout).
    ~ComponentFeedbackPreferences() override;

    void resized() override;
    void visibilityChanged() override;
    void textEditorTextChanged(juce::TextEditor& editor) override;
    void buttonClicked(juce::Button* button) override;

    bool IsSending() const { return pending.valid(); }

    // For tests: the parts as the user sees them.
    juce::TextEditor& GetNameEditor() { return std::get<juce::TextEditor>(nameRow.editor); }
    juce::TextEditor& GetEmailEditor() { return std::get<juce::TextEditor>(emailRow.editor); }
    juce::TextEditor& GetMessageEditor() { return message; }
    juce::TextButton& GetSendButton() { return sendButton; }
    juce::TextButton& GetLogButton() { return logButton; }
    juce::ToggleButton& GetIncludeLogToggle() { return includeLog; }
    juce::Label& GetStatusLabel() { return status; }

private:
    // What the worker found: the text to show and whether it tells of success.
    struct Outcome {
        juce::String text;
        bool succeeded = false;
    };

    void Send();
    void ShowStatus(juce::String const& text, bool good);
    void timerCallback() override;

    IApplication& app;
    ComponentProperty nameRow;
    ComponentProperty emailRow;
    juce::TextEditor message;
    juce::TextButton sendButton;
    juce::TextButton logButton;
    juce::Label status;
    juce::ToggleButton includeLog;
    std::future<Outcome> pending;
};

}  // namespace kesh
