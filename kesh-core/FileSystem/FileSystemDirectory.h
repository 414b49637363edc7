#pragma once

#include "kesh-core/FileSystem/DirectoryWatcher.h"
#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/IO/File.h"

namespace kesh {

// The files below one folder as a file system; a URI's path is taken relative to the
// folder. A watcher thread notices changes anywhere below it. One thread at a time, except
// HasChanged.
class FileSystemDirectory : public FileSystem {
public:
    // The folder path must end with "/". A missing folder gives empty unless `creation`
    // asks to create it. Returns once the watcher runs. Empty, after a log line, when the
    // path is not a folder path, the folder is missing and not to be created, or it can't
    // be created.
    static std::unique_ptr<FileSystemDirectory> Create(File const& folder,
                                                       FileSystemCreation creation = FileSystemCreation::OpenExisting);

    // Searches the sub-folders too; URIs such as Global/Flows.bin, in the order found.
    std::vector<URI> FindFiles(String const& extensions) const override;
    std::unique_ptr<InputStream> CreateInputStream(URI const& uri) const override;
    // Creates the file's folders and starts the file empty.
    std::unique_ptr<FileSystemOutputStream> CreateOutputStream(URI const& uri) const override;
    CopyResult CopyToFile(URI const& uri, File const& destination, std::function<bool()> const& stopRequested,
                          DiskAllowance const& allowance = {}) const override;
    bool Delete() const override;
    bool Exists(URI const& uri) const override;
    // To the second; the default value when the time of an existing file can't be read.
    std::optional<DateTime> GetModificationTime(URI const& uri) const override;
    std::optional<uint64_t> GetFileSize(URI const& uri) const override;
    std::optional<uint64_t> GetDiskSize(URI const& uri) const override;
    std::vector<String> FindUnsafeEntries() const override;
    bool HasChanged() override;

private:
    explicit FileSystemDirectory(File const& rootFolder);
    File GetFile(URI const& uri) const { return root.GetChildFile(uri.path); }

    File const root;
    DirectoryWatcher const watcher;
};

}  // namespace kesh
