/*
 * Implements the application interface out of public members, so a test prepares a case by
 * assigning them and checks it by reading them back. The accessors return references into this
 * object or to windows the test owns, so both must outlive the code under test.
 */
#pragma once

#include "viewer/ui/AppConfig.h"
#include "viewer/ui/AutoUpdater.h"
#include "viewer/ui/IApplication.h"

#include "kesh-core/tests/TemporaryFolder.h"

#include "tests/support/RecordingEventSink.h"

#include <cassert>

namespace kesh::test {

// The application as the windows see it: a recording sink, settings in a temporary folder,
// and the windows a test sets. Main thread.
class TestApplication : public IApplication {
public:
    TestApplication()
        : config(folder.Child("AppConfig.xml")), updater(folder.Child("UpdaterSettings.xml")) {
        config.cacheFolder = folder.Child("Cache/");
    }

    EventSink& GetEventSink() override { return sink; }
    AppConfig& GetConfig() override { return config; }
    AutoUpdater& GetAutoUpdater() override { return updater; }
    File GetTracesFolder() const override { return folder.Child("Traces/"); }
    File GetLogFile() const override { return folder.Child("log.log"); }
    PreferencesWindow& GetPreferencesWindow() override {
        assert(preferences != nullptr && "the test set no preferences window");
        return *preferences;
    }
    DialogWindowSaveSession& GetSaveSessionDialog() override {
        assert(saveDialog != nullptr && "the test set no save dialog");
        return *saveDialog;
    }
    // Only counts, so a test can check that a quit was asked for and carry on.
    void RequestQuit() override { ++quitRequests; }

    // Must stay declared before config and updater: members are built in declaration order, and
    // both initialisers call folder.Child.
    TemporaryFolder folder;
    RecordingEventSink sink;
    AppConfig config;
    AutoUpdater updater;
    PreferencesWindow* preferences = nullptr;
    DialogWindowSaveSession* saveDialog = nullptr;
    int quitRequests = 0;
};

}  // namespace kesh::test
