#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace kesh {

class File;

// Writes every byte to the descriptor from its position, going on after interruptions; false,
// with errno set, when the file takes fewer (a full disk: ENOSPC).
bool WriteFully(int descriptor, uint8_t const* bytes, size_t count);

// Asked before a copy writes bytes that take disk (its holes take none), with how many: false
// refuses them, and the copy fails for want of disk (ENOSPC). Empty: every write is made.
using DiskAllowance = std::function<bool(uint64_t bytes)>;

// Writes a new (or emptied) file's bytes in order from its start, leaving a hole wherever they
// are zero, as much as the file system allows: a sparse table copies into as little disk as it
// takes, and reads back the same bytes. Finish gives the file its whole length, which a hole at
// its end would leave short. One thread.
class SparseWriter {
public:
    explicit SparseWriter(int fileDescriptor, DiskAllowance diskAllowance = {})
        : descriptor(fileDescriptor), allowance(std::move(diskAllowance)) {}

    // False, with errno set, when the file took fewer bytes (a full disk: ENOSPC) or the
    // allowance refused them (ENOSPC).
    bool Write(uint8_t const* bytes, size_t count);
    // False, with errno set, when the file can't be given its length.
    bool Finish();

private:
    // Calls `visit(start, count, zero)` for each run of `bytes` that is all zeros or holds data,
    // block by block of the file, in order, until it returns false; false then.
    template <typename Visit>
    bool ForEachRun(uint8_t const* bytes, size_t count, Visit const& visit) const;

    int descriptor;
    DiskAllowance allowance;
    uint64_t length = 0;   // of the bytes given so far
    uint64_t written = 0;  // the end of the last bytes written
};

// The folder that one copy after another writes into, kept open: each file is then created by
// its name in that folder instead of by its whole path, which the system would walk again for
// every file of a copy of thousands. A folder moved away while it is open still takes the
// copies into it; one removed is opened anew at its path. One thread.
class CopyFolder {
public:
    CopyFolder() = default;
    ~CopyFolder();
    CopyFolder(CopyFolder const&) = delete;
    CopyFolder& operator=(CopyFolder const&) = delete;

    // A descriptor of `folder`, opened unless it is the one opened last; -1 when it can't be
    // opened (errno says why). Valid until the next call or the end of this object.
    int Open(File const& folder);
    // The next Open opens its folder anew (one that was removed and made again).
    void Forget();

private:
    std::string path;
    int descriptor = -1;
};

// The file that a file system's copy writes: created with its folder chain when missing (mode
// 0644, less the umask) or cut to length 0, then written a slice at a time straight to the
// system, its zeros as holes (SparseWriter). No buffer: a copy's slices are either large or the
// whole of a small file, where a buffer would only add a call. A copy that is not completed
// leaves no file behind. One thread.
class CopyTarget {
public:
    // Empty when the file can't be created; errno says why. Its writes ask `allowance` first.
    static std::unique_ptr<CopyTarget> Create(File const& destination, DiskAllowance allowance = {});
    // As above, created by its name in the folder `folders` keeps open.
    static std::unique_ptr<CopyTarget> Create(File const& destination, CopyFolder& folders,
                                              DiskAllowance allowance = {});
    // Deletes the file unless Complete succeeded.
    ~CopyTarget();
    CopyTarget(CopyTarget const&) = delete;
    CopyTarget& operator=(CopyTarget const&) = delete;

    // False, with errno set, when the file took fewer bytes (a full disk: ENOSPC): the copy
    // can't be completed.
    bool Write(uint8_t const* bytes, size_t count);
    // Gives the file its length, closes it and keeps it; false, with errno set, and no file,
    // when either reports a failure.
    bool Complete();

private:
    CopyTarget(std::string filePath, int fileDescriptor, DiskAllowance allowance);

    std::string const path;
    int descriptor;
    SparseWriter writer;
    bool completed = false;
};

}  // namespace kesh
