#pragma once

#include "kesh-core/IO/File.h"
#include "kesh-core/Threading/Thread.h"

#include <cstdint>
#include <functional>

namespace kesh {

// A session folder that this viewer holds: while the hold lives, no clean-up, this viewer's
// or another's on the same cache folder, deletes the folder. The hold is an advisory lock
// (flock) on the folder's marker, which the system drops when the process ends, however it
// ends, so a killed viewer's folders are free for the next clean-up. Move-only.
class SessionFolderHold {
public:
    SessionFolderHold() = default;
    SessionFolderHold(File folder, int descriptor);
    SessionFolderHold(SessionFolderHold&& other) noexcept;
    SessionFolderHold& operator=(SessionFolderHold&& other) noexcept;
    ~SessionFolderHold();

    explicit operator bool() const { return descriptor >= 0; }
    File const& GetFolder() const { return folder; }
    // Lets go of the folder, which stays; a clean-up may delete it from then on.
    void Release();

private:
    File folder;
    int descriptor = -1;
};

// The session folders this viewer makes in the cache folder. Each carries a marker file, so
// that the clean-ups delete only what the viewer made and never a user's files that happen to
// sit in the chosen folder, and the viewer that made it holds it while it runs, so that a
// second viewer on the same cache folder never deletes a session the first one is using.
// Main thread; DeleteSessionFolders also on the cleaner's thread (SessionCacheCleaner).
class SessionCache {
public:
    static constexpr char const* kMarkerName = ".vespane-session";
    // The names folders are given when they are discarded, each followed by a unique suffix.
    static constexpr char const* kDiscardedPrefix = ".vespane-discarded-";

    // The folder `name` in `cacheFolder` when nothing is there yet, else the first of
    // "`name` 2", "`name` 3", ... that is free. Nothing is made.
    static File NameSessionFolder(File const& cacheFolder, String const& name);
    // Makes the folder (and the folders above it) when missing, marks it as the viewer's and
    // holds it; an empty hold when it can't be made or marked. The marker appears already
    // held, so no clean-up can take the folder between the two.
    static SessionFolderHold MarkSessionFolder(File const& folder);
    // A new folder `name` in `cacheFolder`, marked but not held (as a viewer that ended
    // leaves it); empty when it exists already or can't be made.
    static File MakeSessionFolder(File const& cacheFolder, String const& name);
    // Deletes the folder with all it holds when it is a marked folder that is no link and
    // that no running viewer holds; true when it was deleted.
    static bool DeleteSessionFolder(File const& folder);
    // Lets go of the folder and deletes it, as DeleteSessionFolder; stops early, leaving the
    // folder marked, once `stopRequested` says so.
    static bool DeleteSessionFolder(SessionFolderHold hold, std::function<bool()> const& stopRequested = {});
    // Deletes every marked folder directly in `cacheFolder` that no running viewer holds,
    // and nothing else: no file, no unmarked folder, no link (followed or not, at any depth:
    // the walk goes from a descriptor of each folder to the names in it), nothing this user
    // does not own. A cache folder that others may write into without the sticky bit's
    // protection is refused whole (logged). Returns how many were deleted. `stopRequested`, when given, is asked before each file: once it
    // answers true the deletion ends, and the folder it was deleting stays marked, for the
    // next clean-up to finish.
    static int DeleteSessionFolders(File const& cacheFolder, std::function<bool()> const& stopRequested = {});
    // For a quit that must not wait on deleting a session's files (tens of thousands for a
    // program of many channels): renames the held folder, in `cacheFolder`, to a discarded
    // name and lets go of it. The folder stays marked, so the next clean-up of any viewer
    // deletes it. A folder that is not directly in `cacheFolder` (made before the setting
    // changed), where no clean-up looks, or one that can't be renamed, is deleted as
    // DeleteSessionFolder. True when it was discarded or deleted.
    static bool DiscardSessionFolder(SessionFolderHold hold, File const& cacheFolder);
    // Discards, as above, every marked folder directly in `cacheFolder` that no running
    // viewer holds and that is not discarded already. Returns how many were discarded.
    static int DiscardSessionFolders(File const& cacheFolder);
    // Deletes, as DeleteSessionFolders, only the discarded folders directly in `cacheFolder`
    // that no running viewer holds. Returns how many were deleted.
    static int DeleteDiscardedFolders(File const& cacheFolder);

    // Deletes the folder `name` of the folder open at `parent` (a descriptor) with all it holds,
    // as the clean-ups delete: each name from a descriptor of the folder that holds it, never
    // through a link, and only what this user owns; marked or not. True when it is gone. The
    // disk that the removal frees, the blocks of its files and folders, is added to `bytes`,
    // when given.
    static bool DeleteOwnFolder(int parent, String const& name, uint64_t* bytes = nullptr);

    // The argument that makes the viewer's program delete the discarded folders of the cache
    // folder that follows it (DeleteDiscardedFolders) and end, and do nothing else: no window,
    // no display, no network. For the viewer's own use; not a user's option.
    static constexpr char const* kDeleteDiscardedArgument = "--delete-discarded-session-folders";
    // In the program's main, before anything else: when the arguments are the deleter's,
    // deletes and returns true (the program ends then); false for any other arguments.
    static bool RunDeleterIfAsked(int argc, char const* const* argv);
    // For a quit that must stay fast: starts `program` as the deleter of the discarded folders
    // of `cacheFolder` and does not wait for it, so that it goes on after the viewer ended. It
    // runs in a session of its own (a Ctrl-C to the viewer's terminal does not stop it), reads
    // and writes nothing of the terminal and gets none of the viewer's descriptors. The
    // process's id; -1 when it could not be started.
    static int StartDiscardedFoldersDeleter(File const& program, File const& cacheFolder);
};

// The clean-up at start, on a thread of its own ("Session cache cleaner"): deletes the
// session folders that no running viewer holds (SessionCache::DeleteSessionFolders), the
// ones quits discarded included, while the viewer starts and runs; a session of tens of
// thousands of channels has as many files, which may take minutes to delete. Logs how many
// it deleted, when any. Stop ends it before the next file. Made and stopped on the main thread.
class SessionCacheCleaner final : public Thread {
public:
    explicit SessionCacheCleaner(File cacheFolder);
    ~SessionCacheCleaner() override;

private:
    void Run() override;

    File const folder;
};

}  // namespace kesh
