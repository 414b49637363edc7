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
    // The copies must leave the disk its floor free, as every session does. What they take, their
    // zeros left as holes, a folder's files tell before the copy (the blocks they take), and
    // that is asked for before anything is copied; an archive's entries tell it only as they
    // are inflated. So every write of the copies asks for its own bytes again. Each entry is at
    // most 4 GiB and a directory holds at most 2^64 / 2^32 of them: the sum can't overflow.
    uint64_t needed = 0;
    for (URI const& uri : files)
        needed += source->GetDiskSize(uri).value_or(0);
    uint64_t available = data.folder.GetDriveAvailableSpace();
    uint64_t const floor = DiskFloor::Get(data.folder);
    if (available < floor || needed > available - floor) {
        DiskFloor::NoteWriteFailure(ENOSPC);
        log.Close(LogLevel::Error, "Failed loading trace. Its files need ", needed, " bytes but only ", available,
                  " bytes are free for '", data.folder, "', of which ", floor,
                  " must stay free: free space on that disk, or choose another Cache Folder in the preferences.");
        return false;
    }
    // The volume is asked again once the copies wrote kRoomLookBytes since it was last asked, or
    // want more than it then had above its floor: the copy of thousands of small tables asks it a
    // few times, not once a table. A refusal is the load's first error line, the one the session
    // shows; the copy's own line follows it.
    constexpr uint64_t kRoomLookBytes = uint64_t(16) << 20;
    uint64_t room = available - floor;  // above the floor at the last look, less what was granted since
    uint64_t grantedSinceLook = 0;
    bool roomRefused = false;
    DiskAllowance const allowance = [&](uint64_t bytes) {
        if (bytes > room || grantedSinceLook + bytes > kRoomLookBytes) {
            available = data.folder.GetDriveAvailableSpace();
            room = available > floor ? available - floor : 0;
            grantedSinceLook = 0;
        }
        roomRefused = bytes > room;
        if (roomRefused) {
            log.Close(LogLevel::Error, "Failed loading trace. Its files need more than the ", available,
                      " bytes that are free for '", data.folder, "', of which ", floor,
                      " must stay free: free space on that disk, or choose another Cache Folder in the preferences.");
            return false;
        }
        room -= bytes;
        grantedSinceLook += bytes;
        return true;
    };

    publishProgress("Reading trace data: 0%");
    bool copied = true;
    int copyError = 0;  // the first failed copy's system cause
    bool stopped = false;
    uint32_t percentage = 0;
    float const step = 100.0f / static_cast<float>(files.size());
    for (size_t i = 1; i <= files.size(); ++i) {
        URI const& uri = files[i - 1];
        CopyResult const result = source->CopyToFile(uri, data.folder.GetChildFile(uri.path), stopRequested, allowance);
        if (result == CopyResult::Failed && copyError == 0) {
            copyError = errno;
            DiskFloor::NoteWriteFailure(copyError);
        }
        copied = result == CopyResult::Copied && copied;
        if (roomRefused)
            return false;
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
