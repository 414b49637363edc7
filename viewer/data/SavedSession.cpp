#include "viewer/data/SavedSession.h"

#include "viewer/data/ProfilerData.h"

#include "kesh-core/FileSystem/FileSystemDirectory.h"
#include "kesh-core/FileSystem/FileSystemZip.h"
#include "kesh-core/IO/File.h"
#include "kesh-core/Logging/ScopedLog.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace kesh {
namespace {

constexpr char const* kTableExtensions = "bin;osbin";

std::unique_ptr<FileSystem> OpenSavedSession(File const& file) {
    if (file.GetPath().IsEmpty() || file.GetPath().EndsWith("/"))
        return FileSystemDirectory::Create(file);
    return FileSystemZip::Create(file);
}

// The bytes the copies will write, or empty when a listed file has no size to tell.
std::optional<uint64_t> TotalSize(FileSystem const& source, std::vector<URI> const& files) {
    uint64_t total = 0;
    for (URI const& uri : files) {
        std::optional<uint64_t> const size = source.GetFileSize(uri);
        if (!size)
            return std::nullopt;
        total += *size;  // each entry is below 1 GiB and a directory holds at most 2^64 / 2^30 of them
    }
    return total;
}

}  // namespace

bool LoadSavedSession(ProfilerData& data, File const& file, std::function<void(String const&)> const& publishProgress,
                      std::function<bool()> const& stopRequested) {
    ScopedLog log(Logger::Instance(), LogLevel::Info, "Loading profiling data from file ", file);
    publishProgress("Opening trace file");

    std::unique_ptr<FileSystem> source = OpenSavedSession(file);
    if (!source) {
        log.Close(LogLevel::Error, "Failed loading trace. Could not create source file system.");
        return false;
    }
    if (stopRequested())
        return false;

    std::vector<String> const unsafe = source->FindUnsafeEntries();
    if (!unsafe.empty()) {
        log.Close(LogLevel::Error, "Failed loading trace. Entry '", unsafe.front(),
                  "' is a link or reaches outside the trace, the trace is refused (", uint64_t(unsafe.size()),
                  " such entries).");
        return false;
    }
    std::vector<URI> const files = source->FindFiles(kTableExtensions);
    for (URI const& uri : files) {
        // The file systems list only safe paths; the cache folder must not depend on it.
        if (!FileSystem::IsSafeRelativePath(uri.path)) {
            log.Close(LogLevel::Error, "Failed loading trace. Entry '", uri.text,
                      "' reaches outside the trace, the trace is refused.");
            return false;
        }
    }
    std::optional<uint64_t> const needed = TotalSize(*source, files);
    if (!needed) {
        log.Close(LogLevel::Error, "Failed loading trace. The size of its files cannot be read.");
        return false;
    }
    uint64_t const available = data.folder.GetDriveAvailableSpace();
    if (*needed > available) {
        log.Close(LogLevel::Error, "Failed loading trace. Its files need ", *needed, " bytes but only ", available,
                  " bytes are free for '", data.folder, "'.");
        return false;
    }

    publishProgress("Reading trace data: 0%");
    bool copied = true;
    bool stopped = false;
    uint32_t percentage = 0;
    float const step = 100.0f / static_cast<float>(files.size());
    for (size_t i = 1; i <= files.size(); ++i) {
        URI const& uri = files[i - 1];
        copied = source->CopyToFile(uri, data.folder.GetChildFile(uri.path)) && copied;
        if (stopRequested()) {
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
        log.Close(LogLevel::Error, "Failed loading trace. Not every file could be copied into '", data.folder, "'.");
        return false;
    }
    publishProgress("Importing performance data");
    source.reset();
    return data.LoadDataFromCache();
}

}  // namespace kesh
