#pragma once

#include "kesh-core/IO/File.h"

namespace kesh {

// The session folders this viewer makes in the cache folder. Each carries a marker file, so
// that the clean-up at exit deletes only what the viewer made and never a user's files that
// happen to sit in the chosen folder. Main thread.
class SessionCache {
public:
    static constexpr char const* kMarkerName = ".vespane-session";

    // A new folder `name` in `cacheFolder`, marked; empty when it exists already or can't be made.
    static File MakeSessionFolder(File const& cacheFolder, String const& name);
    // Deletes every marked folder directly in `cacheFolder` and nothing else: no file, no
    // unmarked folder, no link (followed or not). Returns how many were deleted.
    static int DeleteSessionFolders(File const& cacheFolder);
};

}  // namespace kesh
