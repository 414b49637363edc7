/*
 * Serves the files of one folder on disk as a FileSystem. A URI is checked with IsAcceptable
 * before GetFile turns it into a file, and streams or system calls then do the work. Copies bypass
 * the streams: CopyToFile reads a descriptor slice by slice into a CopyTarget, which deletes an
 * unfinished copy when it is destroyed. Sizes and times are looked up anew at each call, while
 * changes are learnt from a watcher that runs as long as the object lives.
 */
#include "kesh-core/FileSystem/FileSystemDirectory.h"

#include "kesh-core/FileSystem/CopyTarget.h"
#include "kesh-core/IO/InputStreamFile.h"
#include "kesh-core/IO/OutputStreamFile.h"
#include "kesh-core/Logging/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace kesh {
namespace {

// A file of the folder being written; the file's own stream does the work.
class DirectoryOutputStream : public FileSystemOutputStream {
public:
    DirectoryOutputStream(File target, std::unique_ptr<OutputStreamFile> stream)
        : file(std::move(target)), output(std::move(stream)) {}
    // Close keeps its first result, so after an owner's own Close this neither closes nor logs a
    // second time.
    ~DirectoryOutputStream() override { Close(); }

    uint64_t WriteBytes(void const* data, uint64_t size) override { return output->WriteBytes(data, size); }
    void Flush() override { output->Flush(); }
    bool SetWriteLocation(uint64_t location) override { return output->SetWriteLocation(location); }
    uint64_t GetWriteLocation() const override { return output->GetWriteLocation(); }

    bool Close() override {
        if (closeResult)
            return *closeResult;
        closeResult = output->Close();
        if (!*closeResult)
            Logger::Instance().Print(LogLevel::Error, "Failed writing FileSystem data to '", file, "'.");
        return *closeResult;
    }

private:
    File const file;
    std::unique_ptr<OutputStreamFile> const output;
    std::optional<bool> closeResult;
};

// The file's status when it is a regular file (no link followed).
std::optional<struct stat> LookAtFile(File const& file) {
    struct stat status {};
    if (::lstat(file.GetSTDPath().c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return status;
}

}  // namespace

std::unique_ptr<FileSystemDirectory> FileSystemDirectory::Create(File const& folder, FileSystemCreation creation) {
    if (!folder.IsEmpty() && !folder.IsFolder()) {
        Logger::Instance().Print(LogLevel::Error, "Failed creating FileSystemDirectory for '", folder,
                                 "', it's not a directory.");
        return nullptr;
    }
    if (!folder.Exists() && creation == FileSystemCreation::OpenExisting) {
        Logger::Instance().Print(LogLevel::Error, "Failed creating FileSystemDirectory for '", folder,
                                 "', the directory does not exist.");
        return nullptr;
    }
    // Reached with a missing folder only for CreateIfMissing, as the check above has turned away
    // OpenExisting.
    if (!folder.Exists() && !folder.Create()) {
        Logger::Instance().Print(LogLevel::Error, "Failed creating FileSystemDirectory for '", folder,
                                 "',  new directory could not be created.");
        return nullptr;
    }
    return std::unique_ptr<FileSystemDirectory>(new FileSystemDirectory(folder));
}

// The root is kept in the resolved form that every child path takes, so FindFiles can cut
// it off the front of each path it finds.
FileSystemDirectory::FileSystemDirectory(File const& rootFolder)
    : root(File::ResolveParentingOperators(rootFolder.GetPath())), watcher(File::ToAbsolutePath(rootFolder.GetPath())) {}

std::vector<URI> FileSystemDirectory::FindFiles(String const& extensions) const {
    std::optional<std::vector<File>> const files = root.ScanForChildren(extensions, true);
    if (!files)
        return {};
    // With the root "/a/b/" (5 bytes), "/a/b/c.bin" becomes "c.bin". The cut is by length alone,
    // so it is right only while each found path begins with exactly the root's bytes.
    size_t const rootLength = root.GetPath().GetNumBytes();
    std::vector<URI> found;
    found.reserve(files->size());
    for (File const& file : *files)
        found.emplace_back(String(file.GetPath().GetView().substr(rootLength)));
    return found;
}

std::unique_ptr<InputStream> FileSystemDirectory::CreateInputStream(URI const& uri) const {
    if (!IsAcceptable(uri))
        return nullptr;
    return InputStreamFile::Create(GetFile(uri), true);
}

std::unique_ptr<FileSystemOutputStream> FileSystemDirectory::CreateOutputStream(URI const& uri) const {
    if (!IsAcceptable(uri) || uri.path.IsEmpty())
        return nullptr;
    File const file = GetFile(uri);
    std::unique_ptr<OutputStreamFile> stream = OutputStreamFile::Create(file, true);
    if (!stream)
        return nullptr;
    return std::make_unique<DirectoryOutputStream>(file, std::move(stream));
}

CopyResult FileSystemDirectory::CopyToFile(URI const& uri, File const& destination,
                                           std::function<bool()> const& stopRequested,
                                           DiskAllowance const& allowance) const {
    // Exists is also false for a URI that is not acceptable, so GetFile below sees checked paths
    // only. Neither case is logged, and errno is cleared so that the caller doesn't read an older
    // cause.
    if (!Exists(uri))
        return NoCause(CopyResult::Failed);
    Logger& logger = Logger::Instance();
    File const source = GetFile(uri);
    // Without waiting: opening a FIFO to read waits for a writer, for ever if none comes.
    int const descriptor = ::open(source.GetSTDPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        logger.Print(LogLevel::Error, "Failed opening '", source, "' to copy it: ", FileSystem::DescribeError(errno), ".");
        // Failures on the source's side leave errno at 0, here and below. A caller that looks for
        // ENOSPC thus sees causes from writing the destination only.
        return NoCause(CopyResult::Failed);
    }
    // Closes the source on every return below, a stop or a failure included.
    struct DescriptorCloser {
        int descriptor;
        ~DescriptorCloser() { ::close(descriptor); }
    } const closer{descriptor};
    struct stat status {};
    // The open descriptor is examined, not the path, so the file checked is the very one that is
    // read, even if the path is replaced meanwhile. A folder or a FIFO can be opened this way and
    // is turned away here.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        logger.Print(LogLevel::Error, "Failed copying '", source, "', it is not a regular file.");
        return NoCause(CopyResult::Failed);
    }
    // Creating the copy empties the file at the destination, which must not be the source.
    struct stat existing {};
    // Device and inode together identify a file, and stat follows links, so a destination that is
    // a symbolic or hard link to the source is recognised too. When stat fails, as for a
    // destination that doesn't exist yet, there is nothing to compare and the copy goes on.
    if (::stat(destination.GetSTDPath().c_str(), &existing) == 0 && existing.st_dev == status.st_dev &&
        existing.st_ino == status.st_ino) {
        logger.Print(LogLevel::Error, "Failed copying '", source, "' to '", destination, "', it is the same file.");
        return NoCause(CopyResult::Failed);
    }
    // The destination is first touched here, after the checks of the source, so a copy refused
    // above leaves a file already there as it was. From here on, any return before Complete
    // succeeds removes it.
    std::unique_ptr<CopyTarget> target = CopyTarget::Create(destination, allowance);
    if (!target) {
        return FailedWriting(destination, "Failed creating destination file stream to '");
    }
    // A slice at a time up to the file's end, asking for a stop before each: a file of
    // gigabytes copies in little memory, and a stop asked for meanwhile is seen within a
    // slice. A copy that doesn't end leaves no part of the file behind.
    constexpr size_t kSlice = size_t(1) << 20;
    // No larger than the file needs: 300 bytes for a file of 300, 1 MiB for one of 5 MiB. At least
    // 1, because a read into an empty buffer returns 0 just as the end of the file does, and some
    // files, such as those in /proc, state size 0 yet have content.
    std::vector<uint8_t> slice(static_cast<size_t>(std::clamp<off_t>(status.st_size, 1, static_cast<off_t>(kSlice))));
    while (true) {
        // Asked before the read that finds the end too, so a copy can still be stopped when all
        // its bytes are written.
        if (stopRequested && stopRequested())
            return CopyResult::Stopped;
        ssize_t const count = ::read(descriptor, slice.data(), slice.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            logger.Print(LogLevel::Error, "Failed reading '", source, "': ", FileSystem::DescribeError(errno), ".");
            return NoCause(CopyResult::Failed);
        }
        // Only a read of 0 bytes ends the copy, not the size seen at the start. A short read just
        // makes a smaller slice, and a file that has grown since is copied up to the end met here.
        if (count == 0)
            break;
        if (!target->Write(slice.data(), static_cast<size_t>(count))) {
            return FailedWriting(destination);
        }
    }
    // All bytes written is not yet a finished copy: a hole at the end still needs the length set,
    // and some file systems report a failed write only at close.
    if (!target->Complete()) {
        return FailedWriting(destination);
    }
    return CopyResult::Copied;
}

bool FileSystemDirectory::Delete() const {
    return root.DeleteFile();
}

bool FileSystemDirectory::Exists(URI const& uri) const {
    // The order matters: a path that is refused is never resolved or looked up.
    return IsAcceptable(uri) && GetFile(uri).Exists();
}

std::optional<DateTime> FileSystemDirectory::GetModificationTime(URI const& uri) const {
    if (!Exists(uri))
        return std::nullopt;
    // A file that exists but whose time can't be read gives a default DateTime, so that an empty
    // result keeps its one meaning.
    return GetFile(uri).GetModificationTime().value_or(DateTime());
}

std::optional<uint64_t> FileSystemDirectory::GetFileSize(URI const& uri) const {
    // LookAtFile accepts regular files only, so a folder or a symbolic link has no size here, just
    // like a missing file.
    std::optional<struct stat> const status = IsAcceptable(uri) ? LookAtFile(GetFile(uri)) : std::nullopt;
    if (!status)
        return std::nullopt;
    return static_cast<uint64_t>(status->st_size);
}

std::optional<uint64_t> FileSystemDirectory::GetDiskSize(URI const& uri) const {
    std::optional<struct stat> const status = IsAcceptable(uri) ? LookAtFile(GetFile(uri)) : std::nullopt;
    if (!status)
        return std::nullopt;
    // st_blocks counts units of 512 bytes, whatever the file system's own block size. A 100-byte
    // file in 8 such units gives min(100, 4096) = 100; a sparse file of 1 GiB with 16 units gives
    // 8192.
    return std::min(static_cast<uint64_t>(status->st_size), static_cast<uint64_t>(status->st_blocks) * 512);
}

std::vector<String> FileSystemDirectory::FindUnsafeEntries() const {
    std::vector<String> unsafe;
    std::error_code error;
    // Links to folders are reported, not followed.
    std::filesystem::recursive_directory_iterator entries(root.GetSTDPath(), error);
    for (auto end = std::filesystem::recursive_directory_iterator(); !error && entries != end;
         entries.increment(error)) {
        // The status of the entry itself, not of a link's target: a link to a plain file is thus
        // neither file nor folder below, and is listed.
        std::filesystem::file_status const status = entries->symlink_status(error);
        if (error)
            break;
        if (std::filesystem::is_regular_file(status) || std::filesystem::is_directory(status))
            continue;
        // Worked out from the text of the paths alone, so the result names the link and not what
        // it points to.
        unsafe.emplace_back(entries->path().lexically_relative(root.GetSTDPath()).string());
    }
    if (error) {
        // What was not examined can't be vouched for.
        Logger::Instance().Print(LogLevel::Error, "Failed examining the entries of '", root, "': ", error.message());
        // Keeps the result from being empty, which a caller would read as a folder without unsafe
        // entries.
        unsafe.push_back(root.GetPath());
    }
    return unsafe;
}

// Needs no look at the disk, since the watcher's thread has already noted the changes. Files
// written into the folder through this object count as changes too.
bool FileSystemDirectory::HasChanged() {
    return watcher.HasChanged();
}

}  // namespace kesh
