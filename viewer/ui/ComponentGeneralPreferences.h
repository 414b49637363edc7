#pragma once

#include "kesh-gui/ComponentProperty.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kesh {

class IApplication;

// The preferences' general page: automatic update checks, clearing the cache at shutdown,
// and the cache folder. Every change is saved at once; the update switch belongs to the
// updater. A folder that is unsafe to clear at exit is refused and the old one kept.
// Message thread.
class ComponentGeneralPreferences : public juce::Component,
                                    public juce::Button::Listener,
                                    public juce::FilenameComponentListener {
public:
    explicit ComponentGeneralPreferences(IApplication& app);
    ~ComponentGeneralPreferences() override;

    void resized() override;
    void buttonClicked(juce::Button* button) override;
    void filenameComponentChanged(juce::FilenameComponent* chooser) override;

    // For tests: the parts as the user sees them.
    juce::ToggleButton& GetUpdateToggle() { return updateToggle; }
    juce::ToggleButton& GetCacheToggle() { return cacheToggle; }
    juce::FilenameComponent& GetFolderChooser() { return std::get<juce::FilenameComponent>(cacheFolder.editor); }

private:
    IApplication& app;
    juce::ToggleButton updateToggle;
    juce::Label updateNote;
    juce::ToggleButton cacheToggle;
    juce::Label cacheNote;
    ComponentProperty cacheFolder;
    juce::Label folderNote;
};

}  // namespace kesh
