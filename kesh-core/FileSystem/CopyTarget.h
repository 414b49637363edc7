#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kesh {

class File;

// Writes every byte to the descriptor from its position, going on after interruptions; false,
// with errno set, when the file takes fewer (a full disk: ENOSPC).
bool WriteFully(int descriptor, uint8_t const* bytes, size_t count);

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
// system. No buffer: a copy's slices are either large or the whole of a small file, where a
// buffer would only add a call. A copy that is not completed leaves no file behind. One thread.
class CopyTarget {
public:
    // Empty when the file can't be created; errno says why.
    static std::unique_ptr<CopyTarget> Create(File const& destination);
    // As above, created by its name in the folder `folders` keeps open.
    static std::unique_ptr<CopyTarget> Create(File const& destination, CopyFolder& folders);
    // Deletes the file unless Complete succeeded.
    ~CopyTarget();
    CopyTarget(CopyTarget const&) = delete;
    CopyTarget& operator=(CopyTarget const&) = delete;

    // False, with errno set, when the file took fewer bytes (a full disk: ENOSPC): the copy
    // can't be completed.
    bool Write(uint8_t const* bytes, size_t count);
    // Closes the file and keeps it; false, with errno set, and no file, when closing reports a
    // failure.
    bool Complete();

private:
    CopyTarget(std::string filePath, int fileDescriptor);

    std::string const path;
    int descriptor;
    bool completed = false;
};

}  // namespace kesh
