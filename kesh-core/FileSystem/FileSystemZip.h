#pragma once

#include "kesh-core/DateTime.h"
#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/IO/File.h"

namespace kesh {

// The entries of one zip archive as a file system. Every listing and test opens the
// archive anew; entry names are compared with ASCII case ignored, and when a name occurs
// more than once the newest copy is the one seen. Entries whose names could address
// anything outside the folder they are copied into are never listed. Output streams add
// their entry when they are closed. One thread at a time, except HasChanged.
class FileSystemZip : public FileSystem {
public:
    // To open an existing archive: empty, after a log line, when it is missing or can't be
    // read as a zip archive. To create one: the archive need not exist, and its folder is
    // created; empty, after a log line, when the folder can't be created.
    static std::unique_ptr<FileSystemZip> Create(File const& archive,
                                                 FileSystemCreation creation = FileSystemCreation::OpenExisting);

    std::vector<URI> FindFiles(String const& extensions) const override;
    std::unique_ptr<InputStream> CreateInputStream(URI const& uri) const override;
    std::unique_ptr<FileSystemOutputStream> CreateOutputStream(URI const& uri) const override;
    bool CopyToFile(URI const& uri, File const& destination) const override;
    bool Delete() const override;
    bool Exists(URI const& uri) const override;
    std::optional<DateTime> GetModificationTime(URI const& uri) const override;
    std::optional<uint64_t> GetFileSize(URI const& uri) const override;
    std::vector<String> FindUnsafeEntries() const override;
    // Compares the archive's modification time (to the millisecond) and size with those
    // seen last; any thread.
    bool HasChanged() override;

private:
    // What tells one state of the archive from another.
    struct Stamp {
        DateTime modificationTime;  // the default value when the archive is missing
        uint64_t size = 0;
    };

    FileSystemZip(File archiveFile, Stamp stamp);
    static Stamp ReadStamp(File const& archive);

    File const archive;
    Stamp stamp;
};

}  // namespace kesh
