#pragma once

#include "viewer/ui/AppConfig.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"

#include <functional>

namespace kesh {

// The program's glue to software updates. This build has no updater: it computes the feed
// address of the configured channel, keeps whether checks would run automatically, and
// never downloads or runs anything; a check the user asks for logs and shows that updates
// are not available. Main thread.
class AutoUpdater {
public:
    // `settingsFile` keeps the automatic-check switch (beside "AppConfig.xml"); `updateServer`
    // is the feed's base address, to which a channel's path is appended (empty in this build).
    explicit AutoUpdater(File settingsFile, String updateServer = String());

    // Stores the channel's feed address; true.
    bool ApplicationFinishedLaunching(AutoUpdateChannel channel);
    // The base address, the channel's path ("4_production/appcast" for RELEASE, ...; none for
    // an unknown channel), "_dmg" and ".xml".
    String CreateAppcastURL(AutoUpdateChannel channel) const;
    // The address the updater would read its feed from; empty before ApplicationFinishedLaunching.
    String const& GetFeedAddress() const { return feedAddress; }

    // Logs and shows "Software updates are not available in this build."; sends nothing.
    void CheckForUpdates();

    // False until switched on; kept in the settings file.
    bool AutomaticallyChecksForUpdates() const;
    void SetAutomaticallyChecksForUpdates(bool automatic);

    // How CheckForUpdates shows its text: by default an asynchronous message box.
    std::function<void(String const&)> showMessage;

private:
    File settings;
    String server;
    String feedAddress;
};

}  // namespace kesh
