#pragma once

#include "kesh-core/String.h"
#include "kesh-core/Threading/WaitableEvent.h"

#include <memory>

namespace kesh {

// Tells its owner that something changed below a folder, sub-folders included, without
// saying what. One thread per watched folder triggers an auto-reset event once for every
// batch of changes; the owner polls it. A folder that can't be watched never reports.
// Constructed, polled and destroyed on one thread; HasChanged from any thread.
class DirectoryWatcher {
public:
    // Returns once the thread is watching (or has given up). The path ends with "/".
    explicit DirectoryWatcher(String const& folderPath);
    // Stops the thread; returns promptly.
    ~DirectoryWatcher();
    DirectoryWatcher(DirectoryWatcher const&) = delete;
    DirectoryWatcher& operator=(DirectoryWatcher const&) = delete;

    // True once after any number of batches of changes, then false until the next one.
    bool HasChanged() const { return changed.WaitForTrigger(0); }

    // "DirectoryWatcher: " and the last 40 characters of the folder path.
    static String GetThreadName(String const& folderPath);

private:
    class Pimpl;

    String const folderPath;
    WaitableEvent const changed;
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
