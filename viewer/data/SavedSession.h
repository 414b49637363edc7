#pragma once

#include "kesh-core/String.h"

#include <functional>

namespace kesh {

class File;
class ProfilerData;

// Opens a saved session: copies the table files (extensions "bin" and "osbin", at any depth)
// of a folder (a path ending with "/", or empty) or of a zip archive (any other path) to the
// same relative paths in the cache folder of `data`, a store made for loading, then loads
// them into it. Publishes "Opening trace file", "Reading trace data: N%" whenever the whole
// percentage changes, and "Importing performance data" before the load.
//
// The saved session is outside input and is refused as a whole, before anything is copied,
// with a line that names the cause: when the path is no regular file (or no folder, for a
// folder path; a FIFO would keep the reader waiting for ever), when it holds a symbolic link or
// an entry that could address anything outside the cache folder, a table stored in a way this
// reader can't decode (its compression method, encryption), no table at all (an empty or a
// foreign archive), an entry that declares more than any table of a session holds
// (kMaxTableFileSize: damage), or when a folder's files take more disk than the cache folder's
// volume has free above its floor (DiskFloor). The copies keep the tables' holes; a copy whose
// next write would leave the volume less than its floor (an archive's entries tell the disk
// they take only as they are inflated) ends the load at once. A file
// that can't be copied (a truncated or damaged archive) fails the load after the other files
// were copied; nothing is then loaded into the store. `stopRequested` is asked between the
// slices of every file's copy and after each file: a stop abandons even the copy of a table
// of gigabytes within a slice, and leaves no part of that table behind. Returns whether the store holds the session; each failure is logged once.
// Runs on the data source's thread.
bool LoadSavedSession(ProfilerData& data, File const& file, std::function<void(String const&)> const& publishProgress,
                      std::function<bool()> const& stopRequested);

}  // namespace kesh
