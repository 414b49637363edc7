#pragma once

#include "viewer/ui/AppConfig.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"
#include "kesh-core/Version.h"

#include <functional>
#include <memory>

namespace kesh {

// The program's glue to software updates, with a small checker of its own: it reads the
// configured channel's feed (an appcast, see Appcast.h) over HTTP or HTTPS and tells the user
// whether a newer version exists, with its version and download link. It never downloads or
// installs anything. The base address of the feeds is a setting of the updater's own file
// ("server"), empty by default: then nothing is checked and a check says so. Main thread; a
// check fetches on a thread of its own and reports back on the message loop.
class AutoUpdater {
public:
    // `settingsFile` keeps the automatic-check switch, the feeds' base address ("server") and
    // the time of the last automatic check (beside "AppConfig.xml"); a non-empty
    // `updateServer` takes the place of the file's base address.
    explicit AutoUpdater(File settingsFile, String updateServer = String());
    // Waits for a check that is still fetching (at most its time limit); its answer is dropped.
    ~AutoUpdater();
    AutoUpdater(AutoUpdater const&) = delete;
    AutoUpdater& operator=(AutoUpdater const&) = delete;

    // Stores the channel's feed address and starts the automatic checks: one now when the
    // switch is on and none ran for a day, then again once a day while the program runs; true.
    bool ApplicationFinishedLaunching(AutoUpdateChannel channel);
    // The base address, the channel's path ("4_production/appcast" for RELEASE, ...; none for
    // an unknown channel), "_dmg" and ".xml".
    String CreateAppcastURL(AutoUpdateChannel channel) const;
    // The address the updater reads its feed from; empty before ApplicationFinishedLaunching.
    String const& GetFeedAddress() const { return feedAddress; }

    // The user asked for a check: without a base address logs and shows "Software updates are
    // not available in this build."; otherwise fetches the feed (10 s at most) and shows and
    // logs one line: the newer version with its link, that this version is up to date, or
    // what went wrong. Ignored while a check is running.
    void CheckForUpdates();
    // Whether a check is fetching or its answer has not been shown yet.
    bool IsChecking() const;

    // False until switched on; kept in the settings file.
    bool AutomaticallyChecksForUpdates() const;
    void SetAutomaticallyChecksForUpdates(bool automatic);

    // How a check shows its text: by default an asynchronous message box.
    std::function<void(String const&)> showMessage;
    // The version the feed's versions are compared with: the current product's by default.
    Version currentVersion;

private:
    struct Pimpl;
    // An automatic check shows only a newer version; errors and "up to date" are logged only.
    void StartCheck(bool userAsked);
    void CheckAutomaticallyIfDue();

    File settings;
    String server;
    String feedAddress;
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
