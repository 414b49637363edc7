#include "viewer/app/SessionSaver.h"

#include "viewer/data/TableRows.h"

#include "kesh-core/FileSystem/FileSystemDirectory.h"
#include "kesh-core/FileSystem/URI.h"
#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/IO/InputStreamFile.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Tasks/TaskManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace kesh {
namespace {

constexpr char const* kCacheExtensions = "bin;osbin";
// A save is written under "." + its name + this, beside where it goes, and given its name
// only once complete.
constexpr char const* kUnfinishedSuffix = ".saving";

namespace fs = std::filesystem;

// The path without the "/" that ends a folder's.
std::string PlainPath(File const& file) {
    std::string path = file.GetSTDPath();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Flushes the file, or the folder with everything in it, to the disk; links are not followed.
// False with the system's cause in `cause` when one flush fails.
bool SyncToDisk(fs::path const& path, String& cause) {
    int const descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        cause = FileSystem::DescribeError(errno);
        return false;
    }
    bool synced = ::fsync(descriptor) == 0;
    if (!synced)
        cause = FileSystem::DescribeError(errno);
    ::close(descriptor);
    std::error_code error;
    if (synced && fs::is_directory(fs::symlink_status(path, error))) {
        for (fs::directory_iterator it(path, error), end; synced && !error && it != end; it.increment(error))
            synced = SyncToDisk(it->path(), cause);
        if (error) {
            cause = error.message().c_str();
            return false;
        }
    }
    return synced;
}

// Logs why the save failed and keeps the cause, the one line the save dialog shows.
void LogSaveFailure(String const& cause, String& reason) {
    Logger::Instance().Print(LogLevel::Error, "Failed saving session. ", cause);
    reason = cause;
}

// The file's bytes into `bytes`, which keeps its capacity; false when it can't be read whole.
bool ReadWholeFile(File const& file, std::vector<uint8_t>& bytes) {
    std::unique_ptr<InputStreamFile> input = InputStreamFile::Create(file, true);
    if (!input)
        return false;
    uint64_t const size = input->GetTotalReadSize();
    bytes.resize(size);
    return input->ReadBytes(bytes.data(), size) == size;
}

// A cache file read, and deflated when it goes into an archive, on a worker of the task pool.
struct PreparedFile {
    bool read = false;
    bool deflated = false;
    std::vector<uint8_t> bytes;  // for a folder
    ZipDeflatedEntry entry;      // for an archive
};

std::shared_ptr<PreparedFile> PrepareFile(File const& file, bool deflate) {
    auto prepared = std::make_shared<PreparedFile>();
    if (!deflate) {
        prepared->read = ReadWholeFile(file, prepared->bytes) && !prepared->bytes.empty();
        return prepared;
    }
    // One read buffer per worker: thousands of allocations and releases of whole files would
    // keep the process's memory map busy, which the main thread feels too.
    thread_local std::vector<uint8_t> buffer;
    prepared->read = ReadWholeFile(file, buffer) && !buffer.empty();
    prepared->deflated = prepared->read && ZipDeflatedEntry::Deflate(buffer, prepared->entry);
    return prepared;
}

// Where the files go: a new archive written in one pass, or a new folder.
class SaveTarget {
public:
    // Empty when the target can't be made, with the system's cause, when there is one, in `cause`.
    static std::optional<SaveTarget> Create(File const& target, bool archive, String& cause) {
        SaveTarget made;
        // The dialog checked the name, but a save that waited may find its name taken since:
        // a target that was there is never written into, nor deleted on failure.
        if (target.Exists())
            return std::nullopt;
        made.target = target;
        // Saved sessions, and the folder made for them, are documents the user named.
        File const tracesFolder = target.GetParentFolder();
        bool const tracesFolderMade = !tracesFolder.Exists();
        errno = 0;
        auto const failed = [&cause] {
            if (errno != 0)
                cause = FileSystem::DescribeError(errno);
            return std::nullopt;
        };
        if (!tracesFolder.Create())
            return failed();
        if (tracesFolderMade)
            FileSystem::ApplyDocumentPermissions(tracesFolder);
        // Written under a name of its own and renamed once complete: a save cut short (the
        // viewer killed, the machine off) leaves no file that looks like a saved session. What
        // an earlier save of this name left there is of no use.
        made.unfinished = SessionSaver::GetUnfinishedTarget(target);
        std::error_code error;
        fs::remove_all(PlainPath(made.unfinished), error);
        if (archive) {
            made.zip = ZipWriter::Create(String(made.unfinished.GetSTDPath()), cause);
            if (!made.zip)
                return std::nullopt;
        } else {
            errno = 0;
            made.folder = FileSystemDirectory::Create(made.unfinished, FileSystemCreation::CreateIfMissing);
            if (!made.folder)
                return failed();
        }
        return made;
    }

    // False after the failure's log line, with its cause in `reason`.
    bool Add(String const& relativePath, PreparedFile const& file) {
        if (zip) {
            String failure;
            if (file.deflated && zip->AddDeflatedEntry(relativePath, file.entry, failure))
                return true;
            if (!file.deflated)
                failure = "compressing it failed";
            LogSaveFailure(String("Failed writing destination file '") + relativePath + "', " + failure + ".", reason);
            return false;
        }
        std::vector<uint8_t> const& bytes = file.bytes;
        std::unique_ptr<FileSystemOutputStream> output = folder->CreateOutputStream(URI(relativePath));
        if (!output) {
            LogSaveFailure("Failed creating destination file.", reason);
            return false;
        }
        errno = 0;
        if (output->WriteBytes(bytes.data(), bytes.size()) != bytes.size() || !output->Close()) {
            String const cause = errno != 0 ? String(", ") + FileSystem::DescribeError(errno) : String();
            LogSaveFailure(String("Failed writing destination file '") + relativePath + "'" + cause + ".", reason);
            return false;
        }
        return true;
    }

    // Completes the archive or folder, flushes it to the disk and gives it its name. False
    // after the failure's log line, with its cause in `reason`.
    bool Finish() {
        if (zip) {
            String failure;
            if (!zip->Finish(failure)) {
                LogSaveFailure(String("Failed writing destination file, ") + failure + ".", reason);
                return false;
            }
        } else {
            // Its watcher stops before the folder is renamed.
            folder.reset();
            // Everything in the new folder was written by this save.
            FileSystem::ApplyDocumentPermissions(unfinished);
        }
        String cause;
        if (!SyncToDisk(PlainPath(unfinished), cause)) {
            LogSaveFailure(String("Failed writing destination file, ") + cause + ".", reason);
            return false;
        }
        // Never over something that took the name meanwhile.
        std::string const from = PlainPath(unfinished);
        std::string const to = PlainPath(target);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
            LogSaveFailure(String("Failed naming the saved session, ") + FileSystem::DescribeError(errno) + ".", reason);
            return false;
        }
        // The new name reaches the disk with its folder; the save is complete either way.
        if (!SyncToDisk(fs::path(to).parent_path(), cause))
            Logger::Instance().Print(LogLevel::Warning, "Cannot flush the folder of the saved session '", target,
                                     "': ", cause);
        return true;
    }

    // Removes everything made; an unfinished archive removes itself.
    void Discard() {
        zip.reset();
        folder.reset();
        std::error_code error;
        fs::remove_all(PlainPath(unfinished), error);
    }

private:
    std::unique_ptr<ZipWriter> zip;
    std::unique_ptr<FileSystemDirectory> folder;
    File target;
    File unfinished;

public:
    String reason;
};

}  // namespace

SessionSaver::SessionSaver(ISessionSaveHost& saveHost) : host(saveHost) {}

File SessionSaver::GetTarget(File const& tracesFolder, String const& name, bool archive) {
    return tracesFolder.GetChildFile(String(name.GetStdString() + (archive ? ".vtr" : "/")));
}

File SessionSaver::GetUnfinishedTarget(File const& target) {
    fs::path const path(PlainPath(target));
    bool const folder = target.GetPath().EndsWith("/");
    std::string const name = "." + path.filename().string() + kUnfinishedSuffix + (folder ? "/" : "");
    return File(String((path.parent_path() / name).string().c_str()));
}

bool SessionSaver::IsUnfinishedSave(File const& file) {
    std::string const name = fs::path(PlainPath(file)).filename().string();
    std::string_view const suffix(kUnfinishedSuffix);
    return name.size() > suffix.size() + 1 && name.front() == '.' && name.ends_with(suffix);
}

bool SessionSaver::SaveSessionFiles(File const& cacheFolder, File const& target, bool archive,
                                    std::atomic<float>& progress, String* failure) {
    String ignored;
    String& reason = failure != nullptr ? *failure : ignored;
    std::optional<std::vector<File>> files =
        cacheFolder.IsFolder() ? cacheFolder.ScanForChildren(kCacheExtensions, true) : std::nullopt;
    if (!files) {
        LogSaveFailure("Could not scan cache.", reason);
        return false;
    }
    // What the reader would refuse is not written: the store never makes such a table.
    for (File const& file : *files) {
        uint64_t const size = file.GetFileSize();
        if (size != ~uint64_t(0) && size > kMaxTableFileSize) {
            LogSaveFailure(String("The table '") + File::GetRelativePath(cacheFolder, file) + "' is larger than a saved session can hold.", reason);
            return false;
        }
    }
    String cause;
    std::optional<SaveTarget> output = SaveTarget::Create(target, archive, cause);
    if (!output) {
        LogSaveFailure(cause.IsEmpty() ? String("Could not create target file system.")
                                       : String("Could not create target file system, ") + cause + ".",
                       reason);
        return false;
    }
    // The same session saves to the same bytes.
    std::sort(files->begin(), files->end(),
              [](File const& a, File const& b) { return a.GetPath().GetView() < b.GetPath().GetView(); });

    // Files are read (and deflated) on the task pool a few at a time, ahead of the writing
    // here in list order; at most 64 MiB wait at once, unless one file is larger.
    constexpr size_t kMaxAhead = 8;
    constexpr uint64_t kMaxBytesAhead = uint64_t(64) << 20;
    struct Pending {
        SharedFuture<std::shared_ptr<PreparedFile>> prepared;
        uint64_t size;
    };
    std::deque<Pending> pending;
    uint64_t bytesAhead = 0;
    size_t next = 0;
    size_t const count = files->size();
    auto const fail = [&](char const* message) {
        if (message)
            LogSaveFailure(message, reason);
        else
            reason = output->reason;
        // The workers still reading must be done before the caller may close the session.
        for (Pending& waiting : pending)
            waiting.prepared.Get();
        output->Discard();
        return false;
    };
    // This task waits for the ones it queues, so the pool must have a worker besides its own;
    // on a machine of one or two processors the files are prepared here, one by one.
    bool const ahead = std::thread::hardware_concurrency() > 2;
    auto const prepare = [archive, ahead](File const& file) {
        if (ahead)
            return TaskManager::Instance().Submit([file, archive] { return PrepareFile(file, archive); });
        auto state = std::make_shared<SharedPromiseState<std::shared_ptr<PreparedFile>>>();
        state->result.emplace(PrepareFile(file, archive));
        state->done.Trigger();
        return SharedFuture<std::shared_ptr<PreparedFile>>(std::move(state));
    };
    for (size_t i = 0; i < count; ++i) {
        while (next < count && (pending.empty() || (pending.size() < kMaxAhead && bytesAhead < kMaxBytesAhead))) {
            File const& file = (*files)[next++];
            uint64_t size = file.GetFileSize();
            if (size == ~uint64_t(0))
                size = 0;
            bytesAhead += size;
            pending.push_back({prepare(file), size});
        }
        if (count > 1)
            progress.store(static_cast<float>(i) / static_cast<float>(count - 1), std::memory_order_relaxed);
        std::optional<std::shared_ptr<PreparedFile>> const prepared = pending.front().prepared.Get();
        bytesAhead -= pending.front().size;
        pending.pop_front();
        if (!prepared || !*prepared || !(*prepared)->read)
            return fail("Failed reading source file.");
        if (!output->Add(File::GetRelativePath(cacheFolder, (*files)[i]), **prepared))
            return fail(nullptr);
    }
    if (!output->Finish()) {
        reason = output->reason;
        output->Discard();
        return false;
    }
    return true;
}

void SessionSaver::Save(String const& name, bool archive) {
    if (saving) {
        deferred.push_back([this, name, archive] { RunSave(name, archive); });
        return;
    }
    RunSave(name, archive);
    RunDeferred();
}

void SessionSaver::RunWhenIdle(std::function<void()> work) {
    if (saving) {
        deferred.push_back(std::move(work));
        return;
    }
    work();
}

void SessionSaver::RunDeferred() {
    while (!saving && !deferred.empty()) {
        std::function<void()> work = std::move(deferred.front());
        deferred.pop_front();
        work();
    }
}

void SessionSaver::RunSave(String const& name, bool archive) {
    saving = true;
    host.DisconnectLiveSession();

    // Shared with the task: the task holds no reference into this frame.
    struct Job {
        File cacheFolder;
        File target;
        bool archive = true;
        std::atomic<float> progress{0.01f};
        String failure;
    };
    auto job = std::make_shared<Job>();
    job->cacheFolder = host.GetSessionCacheFolder();
    job->target = GetTarget(host.GetTracesFolder(), name, archive);
    job->archive = archive;
    auto const state = TaskManager::Instance().Queue(
        [job] { return SaveSessionFiles(job->cacheFolder, job->target, job->archive, job->progress, &job->failure); });

    // At least one turn of the loop, so the dialog shows the save even when it is quick.
    do {
        host.RunMessageLoop(10);
        host.ShowSaveProgress(job->progress.load(std::memory_order_relaxed));
    } while (!state->done.IsTriggered());
    bool const succeeded = state->result.value_or(false);
    saving = false;
    host.SaveEnded(succeeded, succeeded ? String() : job->failure);
}

}  // namespace kesh
