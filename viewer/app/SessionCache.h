#pragma once

#include "kesh-core/IO/File.h"

namespace kesh {

// The session folders this viewer makes in the cache folder. Each carries a marker file, so
// that the clean-up at exit deletes only what the viewer made and never a user's files that
// happen to sit in the chosen folder. Main thread.
class SessionCache {
public:
    static constexpr char const* kMarkerName = ".vespane-session";

    // The folder `name` in `cacheFolder` when nothing is there yet, else the first of
    // "`name` 2", "`name` 3", ... that is free. Nothing is made.
    static File NameSessionFolder(File const& cacheFolder, String const& name);
    // Makes the folder (and the folders above it) when missing and marks it as the viewer's.
    static bool MarkSessionFolder(File const& folder);
    // A new folder `name` in `cacheFolder`, marked; empty when it exists already or can't be made.
    static File MakeSessionFolder(File const& cacheFolder, String const& name);
    // Deletes the folder with all it holds when it is a marked folder that is no link; true
    // when it was deleted.
    static bool DeleteSessionFolder(File const& folder);
    // Deletes every marked folder directly in `cacheFolder` and nothing else: no file, no
    // unmarked folder, no link (followed or not). Returns how many were deleted.
    static int DeleteSessionFolders(File const& cacheFolder);
};

}  // namespace kesh
