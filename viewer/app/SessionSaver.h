#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/String.h"

#include <atomic>
#include <deque>
#include <functional>

namespace kesh {

// What saving a session needs of the application. Main thread.
class ISessionSaveHost {
public:
    virtual ~ISessionSaveHost() = default;

    // Ends a live session's connection while it is still open (deleting the program's
    // session and updating the menu), so the cache no longer grows while it is copied;
    // nothing for any other session.
    virtual void DisconnectLiveSession() = 0;
    // The open session's cache folder; empty when no session is open.
    virtual File GetSessionCacheFolder() const = 0;
    virtual File GetTracesFolder() const = 0;
    // Shows the running save's progress in the save dialog.
    virtual void ShowSaveProgress(float progress) = 0;
    // The save has ended. On success the application shows the whole bar, hides the save
    // dialog and lists the new saved session; on failure the dialog takes input again and
    // shows `failure`, the cause in one line.
    virtual void SaveEnded(bool succeeded, String const& failure) = 0;
    // Handles the message loop's events for about that long, so the windows stay alive.
    virtual void RunMessageLoop(int milliseconds) = 0;
};

// Saves the open session's cache files into the traces folder, as one ".vtr" archive or as
// a folder, on a worker of the task pool, while the main thread keeps the windows alive.
// The application hands it every save request, and every request that would close the
// session, since the save reads the session's files until it ends. Main thread.
class SessionSaver {
public:
    explicit SessionSaver(ISessionSaveHost& host);

    // Disconnects a live session, copies its files and reports the result to the host; returns
    // when the save has ended. A save asked for while one runs (from the message loop the
    // running save keeps going) waits: it starts once that one has ended.
    void Save(String const& name, bool archive);
    // Runs `work` at once or, while a save runs, once the save has ended: closing the session
    // must wait until its files are copied. Waiting saves and work run in the order asked for.
    void RunWhenIdle(std::function<void()> work);
    bool IsSaving() const { return saving; }

    // The save task: every file with the extension "bin" or "osbin" below `cacheFolder`,
    // stored under its relative path in a new archive (`archive`) or folder at `target`, which
    // carries that name only once complete and on the disk (GetUnfinishedTarget).
    // `progress` goes from 0 at the first file to 1 at the last. On failure logs the cause,
    // removes what it made and returns false; never writes into or removes a target that
    // was there before; the cause, as logged, goes into `failure` when given. Any thread.
    static bool SaveSessionFiles(File const& cacheFolder, File const& target, bool archive,
                                 std::atomic<float>& progress, String* failure = nullptr);
    // Where a save of that name goes in the traces folder: name + ".vtr", or name + "/".
    static File GetTarget(File const& tracesFolder, String const& name, bool archive);
    // Where a save is written until it is complete, beside its target: "." + the target's
    // name + ".saving", a folder for a folder; for the longest names, the name is cut and a
    // hash of it added, so that it fits whenever the target's name does. A save renames it to
    // the target once flushed to the disk, and holds a lock on it until then; the next save of
    // that name replaces what a save cut short left there (UnfinishedSaves), and nothing else.
    static File GetUnfinishedTarget(File const& target);
    // Whether the file or folder is a save that is not complete (GetUnfinishedTarget), which
    // the start screen does not offer.
    static bool IsUnfinishedSave(File const& file);

private:
    void RunSave(String const& name, bool archive);
    void RunDeferred();

    ISessionSaveHost& host;
    bool saving = false;
    std::deque<std::function<void()>> deferred;
};

}  // namespace kesh
