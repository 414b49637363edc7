/*
 * Fills a settings page from the config and the updater, then writes what the user changes
 * straight back. The constructor copies the stored values into the widgets and only then registers
 * as their listener, so setting up the page doesn't count as a change. After that the two listener
 * callbacks carry the data: switches go through buttonClicked, the folder through
 * filenameComponentChanged, which may put the old folder back. The config is the shared state and
 * is saved in the same call that alters it.
 */
#include "viewer/ui/ComponentGeneralPreferences.h"

#include "viewer/ui/AppConfig.h"
#include "viewer/ui/AutoUpdater.h"
#include "viewer/ui/IApplication.h"
#include "viewer/ui/JuceText.h"
#include "viewer/ui/WindowStyle.h"

#include "kesh-core/Logging/Logger.h"

#include <algorithm>

namespace kesh {

ComponentGeneralPreferences::ComponentGeneralPreferences(IApplication& application)
    : app(application),
      updateToggle("Check for Updates"),
      cacheToggle("Clear Cache on Shutdown"),
      cacheFolder("Cache Folder", ToJuceFile(application.GetConfig().cacheFolder)) {
    AppConfig const& config = app.GetConfig();
    updateToggle.setToggleState(app.GetAutoUpdater().AutomaticallyChecksForUpdates(), juce::dontSendNotification);
    cacheToggle.setToggleState(config.clearCacheOnShutdown, juce::dontSendNotification);
    juce::FilenameComponent& chooser = GetFolderChooser();
    // The second argument puts the configured folder on the chooser's list of recently used files,
    // so the user can return to it after picking another.
    chooser.setCurrentFile(ToJuceFile(config.cacheFolder), true, juce::dontSendNotification);
    chooser.setColour(juce::ComboBox::backgroundColourId, LayerColour(2));
    chooser.setColour(juce::TextButton::buttonColourId, LayerColour(2));
    chooser.addListener(this);
    updateToggle.addListener(this);
    cacheToggle.addListener(this);

    updateNote.setText("Checking for updates on startup enables you to keep up to date with the latest version. This "
                       "way you can use the latest features and fixes as soon as they are ready.",
                       juce::dontSendNotification);
    cacheNote.setText("Erasing profiling data on shut down saves on disk space but prevents you from reopening "
                      "previous profiling sessions.",
                      juce::dontSendNotification);
    folderNote.setText("The cache folder is where profiling data is stored on disk. To reduce memory usage, profiling "
                       "data that is not currently being displayed only resides in this cache.",
                       juce::dontSendNotification);
    for (juce::Label* note : {&updateNote, &cacheNote, &folderNote})
        note->setColour(juce::Label::textColourId, NoteGrey());
    // The element type is spelled out because the pointers have different types, from which a
    // plain braced list could not be deduced.
    for (juce::Component* child : std::initializer_list<juce::Component*>{&updateToggle, &updateNote, &cacheToggle,
                                                                          &cacheNote, &cacheFolder, &folderNote})
        addAndMakeVisible(child);
}

ComponentGeneralPreferences::~ComponentGeneralPreferences() {
    // Runs before the member widgets are destroyed, so none of them can call back into a page that
    // is half gone.
    GetFolderChooser().removeListener(this);
    updateToggle.removeListener(this);
    cacheToggle.removeListener(this);
}

void ComponentGeneralPreferences::resized() {
    // From the top, each as wide as the page, every height and gap cut to what remains.
    int const width = getWidth();
    int y = 0;
    // Keeps y within the page. With a height of 100, the first toggle and note with their gaps
    // bring y to 90, the cache toggle gets 10 of its 24 points, and what follows is placed at 100
    // with height 0.
    auto const place = [&](juce::Component* component, int height, int gapAfter) {
        int const h = std::max(0, std::min(height, getHeight() - y));
        if (component)
            component->setBounds(0, y, width, h);
        y += h;
        y += std::max(0, std::min(gapAfter, getHeight() - y));
    };
    place(&updateToggle, 24, 4);
    place(&updateNote, 50, 12);
    place(&cacheToggle, 24, 4);
    place(&cacheNote, 50, 12);
    place(&cacheFolder, 24, 4);
    place(&folderNote, 50, 0);
}

void ComponentGeneralPreferences::buttonClicked(juce::Button* button) {
    if (button == &updateToggle) {
        // The updater keeps this setting itself, so unlike the cache switch it needs no config
        // save here.
        app.GetAutoUpdater().SetAutomaticallyChecksForUpdates(updateToggle.getToggleState());
    } else if (button == &cacheToggle) {
        app.GetConfig().clearCacheOnShutdown = cacheToggle.getToggleState();
        app.GetConfig().Save();
    }
}

void ComponentGeneralPreferences::filenameComponentChanged(juce::FilenameComponent* chooser) {
    if (chooser != &GetFolderChooser())
        return;
    juce::String path = chooser->getCurrentFile().getFullPathName();
    // The folder is checked and stored with a trailing slash: "/tmp/kesh" becomes "/tmp/kesh/",
    // and a path that already ends in one stays as it is.
    if (!path.endsWith("/"))
        path += "/";
    File const folder(FromJuce(path));
    AppConfig& config = app.GetConfig();
    // Everything in the cache folder is deleted at exit: a folder that holds anything else
    // of the user's is refused.
    if (!AppConfig::IsSafeCacheFolder(folder)) {
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, ": Not using '", folder.GetPath(),
                                 "' as the cache folder, it is not safe to clear.");
        // Shows the configured folder again, which is still unchanged at this point. Without
        // dontSendNotification the chooser would report this as a new choice and call this method
        // once more.
        chooser->setCurrentFile(ToJuceFile(config.cacheFolder), false, juce::dontSendNotification);
        return;
    }
    config.cacheFolder = folder;
    config.Save();
}

}  // namespace kesh
