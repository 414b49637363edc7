#pragma once

#include "kesh-core/DateTime.h"
#include "kesh-core/FileSystem/CopyTarget.h"
#include "kesh-core/FileSystem/URI.h"
#include "kesh-core/IO/OutputStream.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kesh {

class File;
class InputStream;

// What Create does with a folder or archive that is not there yet: a reader opens only
// what exists, a writer makes it.
enum class FileSystemCreation : uint8_t { OpenExisting, CreateIfMissing };

// An output stream into a file system. Its bytes are safely stored only once Close has
// returned true; destroying a stream that is still open closes it and logs a failure, which
// its owner then never learns of. One thread at a time.
class FileSystemOutputStream : public OutputStream {
public:
    // Stores what was written; later writes are refused. Logs a failure. Calling it again
    // returns the first result.
    virtual bool Close() = 0;
};

// What became of a copy out of a file system.
enum class CopyResult : uint8_t { Copied, Failed, Stopped };

// Files addressed by URI inside a folder or an archive, so that a saved session is read
// and written alike in both. Every operation that takes a URI refuses one that is not
// acceptable (IsAcceptable) without a log line. One thread at a time, except HasChanged.
class FileSystem {
public:
    virtual ~FileSystem() = default;

    // One URI per file whose extension is one of `extensions` (without points, separated
    // by ";", for example "bin;osbin"), relative to the root. Empty when nothing can be listed.
    virtual std::vector<URI> FindFiles(String const& extensions) const = 0;
    virtual std::unique_ptr<InputStream> CreateInputStream(URI const& uri) const = 0;
    // Empty for an empty path, which names the root itself.
    virtual std::unique_ptr<FileSystemOutputStream> CreateOutputStream(URI const& uri) const = 0;
    // Writes the file to `destination`, its folders made when missing, replacing what is
    // there. A long copy goes a slice of at most a few megabytes at a time, and
    // `stopRequested` (when set) is asked before each: once it returns true the copy is
    // abandoned and Stopped, without a log line. A copy that fails (Failed, logged) or stops
    // leaves no destination file, so no part of a file is ever taken for the whole. After a
    // Failed copy errno holds the system's cause when there is one (a full disk: ENOSPC), else 0.
    // Each write that takes disk asks `allowance` (when set) first; a refusal fails the copy
    // with ENOSPC.
    virtual CopyResult CopyToFile(URI const& uri, File const& destination, std::function<bool()> const& stopRequested,
                                  DiskAllowance const& allowance = {}) const = 0;
    // Deletes the whole folder or archive.
    virtual bool Delete() const = 0;
    virtual bool Exists(URI const& uri) const = 0;
    // Empty when the URI is not acceptable or the file is absent.
    virtual std::optional<DateTime> GetModificationTime(URI const& uri) const = 0;
    // The bytes CopyToFile writes for the file: an archive's entry as its directory declares
    // it (reading refuses an entry whose data differs). Empty when the file is absent.
    virtual std::optional<uint64_t> GetFileSize(URI const& uri) const = 0;
    // The disk that CopyToFile's copy of the file takes at most, since it writes zeros as
    // holes: for a folder's sparse file no more than the blocks it takes where it is. Empty when
    // the file is absent or that is not known before the copy (an archive's entry, whose zeros
    // show only once inflated).
    virtual std::optional<uint64_t> GetDiskSize(URI const&) const { return std::nullopt; }
    // The names of entries through which a copy could reach outside the folder it copies
    // into: symbolic links, anything that is neither a file nor a folder, and archive entries
    // whose names are not safe relative paths (FindFiles never lists those). Outside input
    // such as a saved session is refused when it holds any.
    virtual std::vector<String> FindUnsafeEntries() const = 0;
    // Why a file that FindFiles lists can't be read as it is stored ("its compression method
    // bzip2 (method 12) cannot be decoded", "it is encrypted"); empty when it can be read.
    virtual String GetUnreadableCause(URI const&) const { return String(); }
    // Whether the folder or archive changed since the last call that returned true. Any thread.
    virtual bool HasChanged() = 0;

    // The scheme is empty or "file" and the path is a safe relative path. Authority, query
    // and fragment are ignored; an empty path names the root itself.
    static bool IsAcceptable(URI const& uri);
    // A path that names something inside the folder it is resolved in: not empty, not
    // absolute, no ".." segment, no backslash, no ":" and no zero byte.
    static bool IsSafeRelativePath(String const& path);
    // The name as a log line shows it: NUL, control bytes and DEL as "\xNN", so that a
    // hostile name can't cut, colour or forge lines of the log.
    static String Printable(String const& name);
    // A system error as a user reads it: its text and its name, "Read-only file system (EROFS)".
    static String DescribeError(int error);

    // A program that keeps what it writes for itself private (a umask of its own) still
    // writes the documents the user names (saved sessions) as the user's umask says: it
    // sets that mask here once, before any other thread runs. Until then the process's
    // umask applies to documents as to every file.
    static void SetDocumentMask(unsigned mask);
    // Gives the file, or the folder and everything in it, the permissions the document mask
    // allows (files 0666, folders 0777, less the mask); nothing when no mask was set. Links
    // are not followed. False when a change failed.
    static bool ApplyDocumentPermissions(File const& fileOrFolder);
    // The permissions ApplyDocumentPermissions gives a file or a folder, for one made through
    // a descriptor; empty when no mask was set.
    static std::optional<unsigned> GetDocumentMode(bool folder);

protected:
    // A copy's failure to write `destination`, logged as `lead` + its path + "', " + the system's
    // cause (errno), which errno keeps for the caller.
    static CopyResult FailedWriting(File const& destination, char const* lead = "Failed writing FileSystem data to '");
    // A copy's failure without a system cause: errno is 0 for the caller.
    static CopyResult NoCause(CopyResult result);
};

}  // namespace kesh
