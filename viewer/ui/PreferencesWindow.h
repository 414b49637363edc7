#pragma once

#include "viewer/ui/ComponentFeedbackPreferences.h"
#include "viewer/ui/ComponentGeneralPreferences.h"
#include "viewer/ui/ComponentNetworkPreferences.h"

#include "viewer/state/UIEvent.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

class IApplication;

// The preferences' content: the page list on the left, the page's title above, one page at
// a time ("General", "Network", "Feedback"). Message thread.
class ComponentMainPreferences : public juce::Component, public juce::ListBoxModel {
public:
    explicit ComponentMainPreferences(IApplication& app);
    ~ComponentMainPreferences() override;

    int getNumRows() override;
    void paintListBoxItem(int row, juce::Graphics& g, int width, int height, bool selected) override;
    // Shows the page of the selected row; no selection changes nothing.
    void selectedRowsChanged(int row) override;
    void resized() override;
    void paint(juce::Graphics& g) override;

    // For tests: the parts as the user sees them.
    juce::ListBox& GetPageList() { return pageList; }
    juce::Label& GetTitle() { return title; }
    ComponentGeneralPreferences& GetGeneralPage() { return general; }
    ComponentNetworkPreferences& GetNetworkPage() { return network; }
    ComponentFeedbackPreferences& GetFeedbackPage() { return feedback; }

private:
    juce::Component* GetPage(int row);

    juce::ListBox pageList;
    juce::Label title;
    ComponentGeneralPreferences general;
    ComponentNetworkPreferences network;
    ComponentFeedbackPreferences feedback;
};

// The preferences window: created hidden with the user interface, shown by the menu, hidden
// again (never destroyed) by its close button or Escape. Message thread.
class PreferencesWindow : public juce::DialogWindow {
public:
    // The network settings changed: discovery follows them.
    struct PreferencesChanged : UIEvent {};

    explicit PreferencesWindow(IApplication& app);
    ~PreferencesWindow() override;

    void closeButtonPressed() override;

    ComponentMainPreferences& GetContent() { return content; }

private:
    ComponentMainPreferences content;
};

}  // namespace kesh
