#include "viewer/app/SessionSaver.h"

#include "kesh-core/FileSystem/FileSystemDirectory.h"
#include "kesh-core/FileSystem/URI.h"
#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/IO/InputStreamFile.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Tasks/TaskManager.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kesh {
namespace {

constexpr char const* kCacheExtensions = "bin;osbin";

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
    static std::optional<SaveTarget> Create(File const& target, bool archive) {
        SaveTarget made;
        // The dialog checked the name, but a save that waited may find its name taken since:
        // a target that was there is never written into, nor deleted on failure.
        if (target.Exists())
            return std::nullopt;
        made.target = target;
        // Saved sessions, and the folder made for them, are documents the user named.
        File const tracesFolder = target.GetParentFolder();
        bool const tracesFolderMade = !tracesFolder.Exists();
        if (!tracesFolder.Create())
            return std::nullopt;
        if (tracesFolderMade)
            FileSystem::ApplyDocumentPermissions(tracesFolder);
        if (archive) {
            String failure;
            made.zip = ZipWriter::Create(String(target.GetSTDPath()), failure);
            if (!made.zip)
                return std::nullopt;
        } else {
            made.folder = FileSystemDirectory::Create(target, FileSystemCreation::CreateIfMissing);
            if (!made.folder)
                return std::nullopt;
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
        if (output->WriteBytes(bytes.data(), bytes.size()) != bytes.size() || !output->Close()) {
            LogSaveFailure(String("Failed writing destination file '") + relativePath + "'.", reason);
            return false;
        }
        return true;
    }

    // False after the failure's log line, with its cause in `reason`.
    bool Finish() {
        if (!zip) {
            // Everything in the new folder was written by this save.
            if (folder)
                FileSystem::ApplyDocumentPermissions(target);
            return true;
        }
        String failure;
        if (zip->Finish(failure))
            return true;
        LogSaveFailure(String("Failed writing destination file, ") + failure + ".", reason);
        return false;
    }

    // Removes everything made; an unfinished archive removes itself.
    void Discard() {
        zip.reset();
        if (folder)
            folder->Delete();
        folder.reset();
    }

private:
    std::unique_ptr<ZipWriter> zip;
    std::unique_ptr<FileSystemDirectory> folder;
    File target;

public:
    String reason;
};

}  // namespace

SessionSaver::SessionSaver(ISessionSaveHost& saveHost) : host(saveHost) {}

File SessionSaver::GetTarget(File const& tracesFolder, String const& name, bool archive) {
    return tracesFolder.GetChildFile(String(name.GetStdString() + (archive ? ".vtr" : "/")));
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
    std::optional<SaveTarget> output = SaveTarget::Create(target, archive);
    if (!output) {
        LogSaveFailure("Could not create target file system.", reason);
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
    auto const fail = [&](char const* cause) {
        if (cause)
            LogSaveFailure(cause, reason);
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
