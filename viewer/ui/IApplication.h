#pragma once

#include "kesh-core/IO/File.h"

namespace kesh {

class AppConfig;
class AutoUpdater;
class DialogWindowSaveSession;
class EventSink;
class PreferencesWindow;

// What the windows and dialogs need of the application, which implements it and outlives
// every window. Main thread.
class IApplication {
public:
    virtual ~IApplication() = default;

    // Where windows post what the user asked for.
    virtual EventSink& GetEventSink() = 0;
    // The user's settings; the preferences write them and save the file at once.
    virtual AppConfig& GetConfig() = 0;
    virtual AutoUpdater& GetAutoUpdater() = 0;
    // Where sessions are saved ("Traces/" in the documents folder).
    virtual File GetTracesFolder() const = 0;
    // The log file the feedback page sends and opens.
    virtual File GetLogFile() const = 0;
    // The application's one preferences window and save dialog, created hidden with the
    // user interface.
    virtual PreferencesWindow& GetPreferencesWindow() = 0;
    virtual DialogWindowSaveSession& GetSaveSessionDialog() = 0;
    // Asks the application to quit, as the system's quit request does.
    virtual void RequestQuit() = 0;
};

}  // namespace kesh
