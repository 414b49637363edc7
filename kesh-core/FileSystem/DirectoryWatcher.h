#pragma once

#include "kesh-core/String.h"
#include "kesh-core/Threading/WaitableEvent.h"

#include <memory>

namespace kesh {

// Tells its owner that something changed below a folder, sub-folders included, without
// saying what. Every watcher of the process shares one inotify instance (the system allows
// few per user) and one thread, "DirectoryWatcher", which triggers a watcher's auto-reset
// event once for every batch of changes below its folder; the owner polls it. A folder
// that can't be watched (missing, or the system's watch limit reached) is logged and
// never reports. Constructed, polled and destroyed on one thread; HasChanged from any
// thread.
class DirectoryWatcher {
public:
    // Returns once the folder and every folder below it are watched (or have failed). The
    // path ends with "/".
    explicit DirectoryWatcher(String const& folderPath);
    // Afterwards the shared thread no longer touches this watcher.
    ~DirectoryWatcher();
    DirectoryWatcher(DirectoryWatcher const&) = delete;
    DirectoryWatcher& operator=(DirectoryWatcher const&) = delete;

    // True once after any number of batches of changes, then false until the next one.
    bool HasChanged() const { return changed.WaitForTrigger(0); }

private:
    class Service;
    struct Tree;

    String const folderPath;
    WaitableEvent const changed;
    // The process's one watching service, shared by every watcher alive.
    std::shared_ptr<Service> service;
    std::unique_ptr<Tree> tree;
};

}  // namespace kesh
