#pragma once

#include "kesh-core/DateTime.h"
#include "kesh-core/FileSystem/CopyTarget.h"
#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/IO/File.h"

namespace kesh {

// How the entries of an archive follow changes of its file after they were first read.
enum class ZipArchiveView : uint8_t {
    // Every listing and test looks at the archive's file anew and reads its directory again
    // when the file changed (the archive an output stream adds to).
    FollowsTheFile,
    // Every question is answered from the archive as it was first read, through the
    // descriptor opened then: one look at the file for a copy of thousands of entries, and a
    // file rewritten or replaced meanwhile can't mix two versions into one copy (a saved
    // session being opened).
    AsFirstRead,
};

// The entries of one zip archive as a file system, seen as `ZipArchiveView` says. Entry
// names are compared with ASCII case ignored, and when a name occurs more than once the
// newest copy is the one seen. Entries whose names could address anything outside the folder
// they are copied into are never listed. Output streams add their entry when they are closed.
// One thread at a time, except HasChanged.
class FileSystemZip : public FileSystem {
public:
    // To open an existing archive: empty, after a log line, when it is missing or can't be
    // read as a zip archive. To create one: the archive need not exist, and its folder is
    // created; empty, after a log line, when the folder can't be created.
    static std::unique_ptr<FileSystemZip> Create(File const& archive,
                                                 FileSystemCreation creation = FileSystemCreation::OpenExisting,
                                                 ZipArchiveView view = ZipArchiveView::FollowsTheFile);
    ~FileSystemZip() override;

    std::vector<URI> FindFiles(String const& extensions) const override;
    std::unique_ptr<InputStream> CreateInputStream(URI const& uri) const override;
    std::unique_ptr<FileSystemOutputStream> CreateOutputStream(URI const& uri) const override;
    CopyResult CopyToFile(URI const& uri, File const& destination, std::function<bool()> const& stopRequested,
                          DiskAllowance const& allowance = {}) const override;
    bool Delete() const override;
    bool Exists(URI const& uri) const override;
    std::optional<DateTime> GetModificationTime(URI const& uri) const override;
    std::optional<uint64_t> GetFileSize(URI const& uri) const override;
    std::vector<String> FindUnsafeEntries() const override;
    String GetUnreadableCause(URI const& uri) const override;
    // Compares the archive's modification time (to the millisecond) and size with those
    // seen last; any thread.
    bool HasChanged() override;

private:
    // What tells one state of the archive from another.
    struct Stamp {
        DateTime modificationTime;  // the default value when the archive is missing
        uint64_t size = 0;
    };

    // What tells one version of the archive's file from another, to the nanosecond.
    struct Identity {
        uint64_t device = 0, inode = 0, size = 0;
        int64_t seconds = 0, nanoseconds = 0;
        bool operator==(Identity const&) const = default;
    };

    FileSystemZip(File archiveFile, Stamp stamp, ZipArchiveView view);
    static Stamp ReadStamp(File const& archive);
    // The archive opened for reading, kept open while its file stays the same (or, seen as
    // first read, for good): copying a session of thousands of entries reads the central
    // directory once, not per entry. Null when it can't be read.
    ZipReader const* OpenReader() const;

    File const archive;
    ZipArchiveView const view;
    Stamp stamp;
    mutable std::unique_ptr<ZipReader> openReader;
    mutable Identity readerIdentity;
    // Of the open reader's archive, for copies of one entry after another.
    mutable ZipReadAhead readAhead;
    // The folder the last copy wrote into: a session's tables are stored a folder at a time.
    mutable CopyFolder copyFolder;
};

}  // namespace kesh
