#include "viewer/data/SavedSession.h"

#include "viewer/data/DiskFloor.h"
#include "viewer/data/ProfilerData.h"
#include "viewer/data/TableRows.h"

#include "kesh-core/FileSystem/FileSystemDirectory.h"
#include "kesh-core/FileSystem/FileSystemZip.h"
#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/ScopedLog.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kesh {
namespace {

constexpr char const* kTableExtensions = "bin;osbin";

bool IsFolderPath(File const& file) {
    return file.GetPath().IsEmpty() || file.GetPath().EndsWith("/");
}

std::unique_ptr<FileSystem> OpenSavedSession(File const& file) {
    if (IsFolderPath(file))
        return FileSystemDirectory::Create(file);
    // Read as it is at the start: one look at the archive for all its entries, and an
    // archive saved anew meanwhile can't mix into the copy.
    return FileSystemZip::Create(file, FileSystemCreation::OpenExisting, ZipArchiveView::AsFirstRead);
}

// Why the path can't hold a saved session of its kind, before anything is opened: a FIFO or a
// device would keep the reader waiting for ever. Empty when it can (or is missing, which the
// opening reports).
String RefuseNonRegular(File const& file) {
    std::string path = file.GetSTDPath();
    // A folder's path ends with "/", which a file at that path doesn't pass.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0)
        return String();
    if (IsFolderPath(file))
        return S_ISDIR(status.st_mode) ? String() : String("it is not a folder");
    return S_ISREG(status.st_mode) ? String() : String("it is not a regular file");
}

// Why the container holds no saved session when it holds no table file.
String DescribeEmptyContainer(File const& file) {
    if (IsFolderPath(file))
        return "The folder holds none of a saved session's table files.";
    std::unique_ptr<ZipReader> const reader = ZipReader::Open(file.GetSTDPath());
    if (reader != nullptr && reader->GetEntries().empty())
        return "The archive is empty.";
    return "The archive holds none of a saved session's table files, it is not a saved session.";
}

// Whether every listed file tells its size and declares no more than a table of a session
// holds; false after the failure's line in `log`: only a damaged container does, whatever room
// the disk has.
bool SizesAreSound(std::vector<URI> const& files, std::vector<std::optional<uint64_t>> const& sizes, ScopedLog& log) {
    for (size_t i = 0; i < files.size(); ++i) {
        URI const& uri = files[i];
        std::optional<uint64_t> const& size = sizes[i];
        if (!size) {
            log.Close(LogLevel::Error, "Failed loading trace. The size of its files cannot be read.");
            return false;
        }
        if (*size > kMaxTableFileSize) {
            log.Close(LogLevel::Error, "Failed loading trace. Entry '", FileSystem::Printable(uri.path), "' declares ",
                      *size, " bytes, more than a table of a session holds (", kMaxTableFileSize,
                      " bytes): the trace is damaged.");
            return false;
        }
    }
    return true;
}

}  // namespace

bool LoadSavedSession(ProfilerData& data, File const& file, std::function<void(String const&)> const& publishProgress,
                      std::function<bool()> const& stopRequested) {
    ScopedLog log(Logger::Instance(), LogLevel::Info, "Loading profiling data from file ", file);
    publishProgress("Opening trace file");

    if (String const refused = RefuseNonRegular(file); !refused.IsEmpty()) {
        log.Close(LogLevel::Error, "Failed loading trace. '", file, "' cannot be read, ", refused, ".");
        return false;
    }
    std::unique_ptr<FileSystem> source = OpenSavedSession(file);
    if (!source) {
        log.Close(LogLevel::Error, "Failed loading trace. Could not create source file system.");
        return false;
    }
    if (stopRequested())
        return false;

    std::vector<String> const unsafe = source->FindUnsafeEntries();
    if (!unsafe.empty()) {
        log.Close(LogLevel::Error, "Failed loading trace. Entry '", FileSystem::Printable(unsafe.front()),
                  "' is a link or reaches outside the trace, the trace is refused (", uint64_t(unsafe.size()),
                  " such entries).");
        return false;
    }
    std::vector<URI> const files = source->FindFiles(kTableExtensions);
    // Each file's size, asked once: an archive is looked up again at every question.
    std::vector<std::optional<uint64_t>> sizes;
    sizes.reserve(files.size());
    for (URI const& uri : files) {
        // The file systems list only safe paths; the cache folder must not depend on it.
        if (!FileSystem::IsSafeRelativePath(uri.path)) {
            log.Close(LogLevel::Error, "Failed loading trace. Entry '", FileSystem::Printable(uri.text),
                      "' reaches outside the trace, the trace is refused.");
            return false;
        }
        // Refused at once: loading without one of its tables would show a session that lacks
        // names or rows, as if they had never been recorded. Only a file without a size to
        // tell can be one the source can't decode.
        std::optional<uint64_t> const size = source->GetFileSize(uri);
        if (String const cause = size ? String() : source->GetUnreadableCause(uri); !cause.IsEmpty()) {
            log.Close(LogLevel::Error, "Failed loading trace. Entry '", FileSystem::Printable(uri.path),
                      "' cannot be read, ", cause, ".");
            return false;
        }
        sizes.push_back(size);
    }
    if (files.empty()) {
        log.Close(LogLevel::Error, "Failed loading trace. ", DescribeEmptyContainer(file));
        return false;
    }
    if (!SizesAreSound(files, sizes, log))
        return false;
    // The disk the copies take, a folder's sparse tables copied as sparse. Each entry is at most
    // 4 GiB and a directory holds at most 2^64 / 2^32 of them: the sum can't overflow.
    uint64_t needed = 0;
    for (size_t i = 0; i < files.size(); ++i)
        needed += source->GetDiskSize(files[i]).value_or(*sizes[i]);
    // The copies must leave the disk its floor free, as every session does.
    uint64_t const available = data.folder.GetDriveAvailableSpace();
    uint64_t const floor = DiskFloor::Get(data.folder);
    if (available < floor || needed > available - floor) {
        DiskFloor::NoteWriteFailure(ENOSPC);
        log.Close(LogLevel::Error, "Failed loading trace. Its files need ", needed, " bytes but only ", available,
                  " bytes are free for '", data.folder, "', of which ", floor,
                  " must stay free: free space on that disk, or choose another Cache Folder in the preferences.");
        return false;
    }

    publishProgress("Reading trace data: 0%");
    bool copied = true;
    int copyError = 0;  // the first failed copy's system cause
    bool stopped = false;
    uint32_t percentage = 0;
    float const step = 100.0f / static_cast<float>(files.size());
    for (size_t i = 1; i <= files.size(); ++i) {
        URI const& uri = files[i - 1];
        CopyResult const result = source->CopyToFile(uri, data.folder.GetChildFile(uri.path), stopRequested);
        if (result == CopyResult::Failed && copyError == 0) {
            copyError = errno;
            DiskFloor::NoteWriteFailure(copyError);
        }
        copied = result == CopyResult::Copied && copied;
        if (result == CopyResult::Stopped || stopRequested()) {
            stopped = true;
            break;
        }
        uint32_t const now = static_cast<uint32_t>(step * static_cast<float>(i));
        if (now != percentage) {
            percentage = now;
            publishProgress(String("Reading trace data: ") + String(now) + "%");
        }
    }
    if (stopped)
        return false;
    if (!copied) {
        if (copyError != 0)
            log.Close(LogLevel::Error, "Failed loading trace. Not every file could be copied into '", data.folder, "', ",
                      FileSystem::DescribeError(copyError), ".");
        else
            log.Close(LogLevel::Error, "Failed loading trace. Not every file could be copied into '", data.folder, "'.");
        return false;
    }
    publishProgress("Importing performance data");
    source.reset();
    return data.LoadDataFromCache(file);
}

}  // namespace kesh
