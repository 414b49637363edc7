#include "viewer/app/SessionSaver.h"

#include "viewer/app/SessionCache.h"
#include "viewer/app/UnfinishedSaves.h"
#include "viewer/app/UniqueDescriptor.h"
#include "viewer/data/TableRows.h"

#include "kesh-core/FileSystem/CopyTarget.h"
#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/FileSystem/ZipArchive.h"
#include "kesh-core/IO/InputStreamFile.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Tasks/TaskManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kesh {
namespace {

constexpr char const* kCacheExtensions = "bin;osbin";
// A save is written under "." + its name + this, beside where it goes, and given its name
// only once complete.
constexpr char const* kUnfinishedSuffix = ".saving";
// Files up to this size are read (and deflated) ahead on the task pool, at most
// kMaxBytesAhead of them at once; larger ones are copied a slice at a time by the save
// itself. So a save holds a few tens of megabytes whatever the size of the tables.
constexpr uint64_t kWholeFileLimit = uint64_t(1) << 20;
constexpr uint64_t kMaxBytesAhead = uint64_t(16) << 20;

namespace fs = std::filesystem;

// The path without the "/" that ends a folder's.
std::string PlainPath(File const& file) {
    std::string path = file.GetSTDPath();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool IsUnfinishedName(std::string_view name) {
    std::string_view const suffix(kUnfinishedSuffix);
    return name.size() > suffix.size() + 1 && name.front() == '.' && name.ends_with(suffix);
}

bool IsSameFile(struct stat const& a, struct stat const& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` in the folder open at `folder` is the file or folder open at `claimed`.
bool StillNames(int folder, std::string const& name, int claimed) {
    struct stat named {}, opened {};
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(claimed, &opened) == 0 &&
           IsSameFile(named, opened);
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

// Exactly `count` bytes from the descriptor's position; false at an error or the file's end.
bool ReadFully(int descriptor, uint8_t* data, size_t count) {
    while (count > 0) {
        ssize_t const read = ::read(descriptor, data, count);
        if (read < 0 && errno == EINTR)
            continue;
        if (read <= 0)
            return false;
        data += read;
        count -= static_cast<size_t>(read);
    }
    return true;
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
    // keep the process's memory map busy, which the main thread feels too. The files read
    // here are small, so neither is the buffer.
    thread_local std::vector<uint8_t> buffer;
    prepared->read = ReadWholeFile(file, buffer) && !buffer.empty();
    prepared->deflated = prepared->read && ZipDeflatedEntry::Deflate(buffer, prepared->entry);
    return prepared;
}

// Where the files go: a new archive written in one pass, or a new folder. Everything is
// written through descriptors from the one claim of the unfinished name (a new file or folder
// made there, never one found there), and the name is given by a rename within the traces
// folder's descriptor: another user who can rename in that folder can make the save fail,
// never make it write into a file of theirs or follow a link. The claim is locked while the
// save runs, so that no clean-up takes it for what a save cut short left.
class SaveTarget {
public:
    // Empty when the target can't be made, with the cause, when there is one, in `cause`.
    static std::unique_ptr<SaveTarget> Create(File const& target, bool archive, String& cause) {
        // The dialog checked the name, but a save that waited may find its name taken since:
        // a target that was there is never written into, nor deleted on failure.
        if (target.Exists())
            return nullptr;
        auto made = std::unique_ptr<SaveTarget>(new SaveTarget());
        made->target = target;
        made->unfinished = SessionSaver::GetUnfinishedTarget(target);
        made->name = fs::path(PlainPath(target)).filename().string();
        made->unfinishedName = fs::path(PlainPath(made->unfinished)).filename().string();
        // Saved sessions, and the folder made for them, are documents the user named.
        File const tracesFolder = target.GetParentFolder();
        bool const tracesFolderMade = !tracesFolder.Exists();
        errno = 0;
        auto const failed = [&cause] {
            if (errno != 0)
                cause = FileSystem::DescribeError(errno);
            return nullptr;
        };
        if (!tracesFolder.Create())
            return failed();
        if (tracesFolderMade)
            FileSystem::ApplyDocumentPermissions(tracesFolder);
        made->folder = UniqueDescriptor(::open(PlainPath(tracesFolder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (made->folder.value < 0)
            return failed();

        String const shown = String("'") + FileSystem::Printable(String(PlainPath(made->unfinished).c_str())) + "'";
        switch (UnfinishedSaves::RemoveLeftover(made->folder.value, made->unfinishedName)) {
        case UnfinishedSaves::Leftover::None:
        case UnfinishedSaves::Leftover::Removed:
            break;
        case UnfinishedSaves::Leftover::Held:
            cause = String("another save of this name is writing ") + shown;
            return nullptr;
        case UnfinishedSaves::Leftover::Kept:
            // Also what a save of the user's left when it could not be noted or proven its own.
            cause = shown + " is in the way, maybe a save of yours cut short: if so, delete that hidden " +
                    (archive ? "file" : "folder") + " and save again";
            return nullptr;
        }
        if (!made->Claim(archive)) {
            cause = errno == EEXIST ? String("something took the name ") + shown + " meanwhile"
                                    : String(FileSystem::DescribeError(errno));
            return nullptr;
        }
        if (archive) {
            made->zip = ZipWriter::Create(made->claimed.value, cause);
            if (!made->zip) {
                made->Discard();
                return nullptr;
            }
        }
        return made;
    }

    ~SaveTarget() { Discard(); }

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
        UniqueDescriptor const output = CreateFile(relativePath);
        if (output.value < 0)
            return false;
        errno = 0;
        SparseWriter writer(output.value);
        if (!writer.Write(file.bytes.data(), file.bytes.size()) || !writer.Finish() || ::fsync(output.value) != 0)
            return FailWriting(relativePath);
        return true;
    }

    // Copies the file a slice at a time. False after the failure's log line, with its cause
    // in `reason`.
    bool AddInSlices(String const& relativePath, File const& source) {
        UniqueDescriptor const input(::open(source.GetSTDPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat status {};
        if (input.value < 0 || ::fstat(input.value, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
            LogSaveFailure("Failed reading source file.", reason);
            return false;
        }
        uint64_t const size = static_cast<uint64_t>(status.st_size);
        bool read = true;
        if (zip) {
            String failure;
            auto const fill = [&](uint8_t* bytes, size_t count) { return read = ReadFully(input.value, bytes, count); };
            if (zip->AddEntryInSlices(relativePath, size, fill, failure))
                return true;
            if (!read) {
                LogSaveFailure("Failed reading source file.", reason);
                return false;
            }
            LogSaveFailure(String("Failed writing destination file '") + relativePath + "', " + failure + ".", reason);
            return false;
        }
        UniqueDescriptor const output = CreateFile(relativePath);
        if (output.value < 0)
            return false;
        slice.resize(static_cast<size_t>(std::min<uint64_t>(size, ZipWriter::kSliceSize)));
        // The tables' holes stay holes: a live session's tables take far less disk than their size.
        SparseWriter writer(output.value);
        for (uint64_t done = 0; done < size;) {
            size_t const count = static_cast<size_t>(std::min<uint64_t>(size - done, slice.size()));
            if (!ReadFully(input.value, slice.data(), count)) {
                LogSaveFailure("Failed reading source file.", reason);
                return false;
            }
            errno = 0;
            if (!writer.Write(slice.data(), count))
                return FailWriting(relativePath);
            done += count;
        }
        errno = 0;
        return (writer.Finish() && ::fsync(output.value) == 0) || FailWriting(relativePath);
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
            zip.reset();
        }
        errno = 0;
        std::optional<unsigned> const mode = FileSystem::GetDocumentMode(!archive);
        bool synced = CloseFoldersBelow(0);
        synced = synced && (!mode || ::fchmod(claimed.value, *mode) == 0) && ::fsync(claimed.value) == 0;
        if (!synced) {
            LogSaveFailure(String("Failed writing destination file, ") + FileSystem::DescribeError(errno) + ".", reason);
            return false;
        }
        String const shown = String("'") + FileSystem::Printable(String(PlainPath(unfinished).c_str())) + "'";
        // Never over something that took the name meanwhile, nor a name that no longer is
        // what this save wrote.
        if (!StillNames(folder.value, unfinishedName, claimed.value)) {
            LogSaveFailure(String("Failed naming the saved session, ") + shown + " was replaced meanwhile.", reason);
            return false;
        }
        // Unnoted first: once named, the save is complete, and should this viewer end between
        // the two, a note left over must not make a later start remove a finished session.
        UnfinishedSaves::Forget(claimed.value);
        if (::renameat2(folder.value, unfinishedName.c_str(), folder.value, name.c_str(), RENAME_NOREPLACE) != 0) {
            LogSaveFailure(String("Failed naming the saved session, ") + FileSystem::DescribeError(errno) + ".", reason);
            return false;
        }
        if (!StillNames(folder.value, name, claimed.value)) {
            // Swapped between the check and the rename: what now carries the name is not this save.
            LogSaveFailure(String("Failed naming the saved session, ") + shown + " was replaced meanwhile.", reason);
            return false;
        }
        named = true;
        // The new name reaches the disk with its folder; the save is complete either way.
        if (::fsync(folder.value) != 0)
            Logger::Instance().Print(LogLevel::Warning, "Cannot flush the folder of the saved session '", target,
                                     "': ", FileSystem::DescribeError(errno));
        claimed = UniqueDescriptor();
        return true;
    }

    // Removes everything made, when its name is still this save's.
    void Discard() {
        zip.reset();
        folders.clear();
        if (claimed.value < 0 || named)
            return;
        if (StillNames(folder.value, unfinishedName, claimed.value)) {
            if (archive)
                ::unlinkat(folder.value, unfinishedName.c_str(), 0);
            else
                SessionCache::DeleteOwnFolder(folder.value, String(unfinishedName.c_str()));
        }
        UnfinishedSaves::Forget(claimed.value);
        claimed = UniqueDescriptor();
    }

    String reason;

private:
    SaveTarget() = default;

    // Makes the unfinished file or folder, locks it and notes it (UnfinishedSaves), so that
    // should this save be cut short, the next start removes what it made, and nothing else.
    // False with errno set.
    bool Claim(bool asArchive) {
        archive = asArchive;
        if (archive) {
            claimed = UniqueDescriptor(::openat(folder.value, unfinishedName.c_str(),
                                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        } else {
            claimed = MakeFolder(folder.value, unfinishedName);
        }
        if (claimed.value < 0 || ::flock(claimed.value, LOCK_EX | LOCK_NB) != 0)
            return false;
        UnfinishedSaves::Note(claimed.value, PlainPath(unfinished));
        return true;
    }

    // A new folder `name` in the folder open at `parent`, opened; never one that was there.
    // -1 with errno set when it can't be made or what is opened is not the folder made.
    static UniqueDescriptor MakeFolder(int parent, std::string const& folderName) {
        if (::mkdirat(parent, folderName.c_str(), 0777) != 0)
            return UniqueDescriptor();
        UniqueDescriptor made(::openat(parent, folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (made.value >= 0 && (::fstat(made.value, &status) != 0 || status.st_uid != ::geteuid())) {
            errno = EEXIST;
            return UniqueDescriptor();
        }
        return made;
    }

    // Flushes and closes the folders open below the first `keep` of this save's folder.
    bool CloseFoldersBelow(size_t keep) {
        bool synced = true;
        while (folders.size() > keep) {
            synced = ::fsync(folders.back().second.value) == 0 && synced;
            folders.pop_back();
        }
        return synced;
    }

    // A new file at `relativePath` in the unfinished folder, its folders made when this save
    // has not made them yet; -1 after the failure's log line. Files come in path order, so a
    // folder's files follow each other and only the folders on the current path stay open.
    UniqueDescriptor CreateFile(String const& relativePath) {
        std::vector<std::string> parts;
        for (fs::path const& part : fs::path(relativePath.GetStdString()))
            parts.push_back(part.string());
        size_t common = 0;
        while (common < folders.size() && common + 1 < parts.size() && folders[common].first == parts[common])
            ++common;
        errno = 0;
        bool ready = CloseFoldersBelow(common);
        for (size_t i = common; ready && i + 1 < parts.size(); ++i) {
            int const parent = folders.empty() ? claimed.value : folders.back().second.value;
            UniqueDescriptor made = MakeFolder(parent, parts[i]);
            ready = made.value >= 0;
            std::optional<unsigned> const mode = FileSystem::GetDocumentMode(true);
            if (ready && mode)
                ::fchmod(made.value, *mode);
            folders.emplace_back(parts[i], std::move(made));
        }
        int const parent = folders.empty() ? claimed.value : folders.back().second.value;
        UniqueDescriptor file(ready ? ::openat(parent, parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                         0666)
                              : -1);
        if (file.value < 0) {
            String const cause = errno != 0 ? String(", ") + FileSystem::DescribeError(errno) : String();
            LogSaveFailure(String("Failed creating destination file '") + relativePath + "'" + cause + ".", reason);
            return file;
        }
        if (std::optional<unsigned> const mode = FileSystem::GetDocumentMode(false))
            ::fchmod(file.value, *mode);
        return file;
    }

    bool FailWriting(String const& relativePath) {
        String const cause = errno != 0 ? String(", ") + FileSystem::DescribeError(errno) : String();
        LogSaveFailure(String("Failed writing destination file '") + relativePath + "'" + cause + ".", reason);
        return false;
    }

    File target;
    File unfinished;
    std::string name;
    std::string unfinishedName;
    bool archive = true;
    bool named = false;
    UniqueDescriptor folder;   // the traces folder
    UniqueDescriptor claimed;  // the unfinished file or folder, locked
    std::unique_ptr<ZipWriter> zip;
    // The folders of a folder save's current file, below the unfinished folder, with their names.
    std::vector<std::pair<std::string, UniqueDescriptor>> folders;
    std::vector<uint8_t> slice;
};

}  // namespace

SessionSaver::SessionSaver(ISessionSaveHost& saveHost) : host(saveHost) {}

File SessionSaver::GetTarget(File const& tracesFolder, String const& name, bool archive) {
    return tracesFolder.GetChildFile(String(name.GetStdString() + (archive ? ".vtr" : "/")));
}

File SessionSaver::GetUnfinishedTarget(File const& target) {
    fs::path const path(PlainPath(target));
    bool const folder = target.GetPath().EndsWith("/");
    std::string name = path.filename().string();
    // Where "." + the name + the suffix would be longer than a file name may be, the name is
    // cut, never inside a character, and a hash of the whole keeps two such names apart: the
    // unfinished name fits whenever the target's does.
    size_t const added = 1 + std::strlen(kUnfinishedSuffix);
    if (name.size() + added > NAME_MAX) {
        uint32_t hash = 2166136261u;  // FNV-1a: the same on every build, for the leftovers of each
        for (char const c : name)
            hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
        char tail[16];
        std::snprintf(tail, sizeof(tail), "~%08x", hash);
        size_t keep = NAME_MAX - added - std::strlen(tail);
        while (keep > 0 && (static_cast<uint8_t>(name[keep]) & 0xC0) == 0x80)
            --keep;
        name = name.substr(0, keep) + tail;
    }
    name = "." + name + kUnfinishedSuffix + (folder ? "/" : "");
    return File(String((path.parent_path() / name).string().c_str()));
}

bool SessionSaver::IsUnfinishedSave(File const& file) {
    return IsUnfinishedName(fs::path(PlainPath(file)).filename().string());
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
    std::unique_ptr<SaveTarget> output = SaveTarget::Create(target, archive, cause);
    if (!output) {
        LogSaveFailure(cause.IsEmpty() ? String("Could not create target file system.")
                                       : String("Could not create target file system, ") + cause + ".",
                       reason);
        return false;
    }
    // The same session saves to the same bytes; a folder's files follow each other.
    std::sort(files->begin(), files->end(),
              [](File const& a, File const& b) { return a.GetPath().GetView() < b.GetPath().GetView(); });

    // Small files are read (and deflated) on the task pool a few at a time, ahead of the
    // writing here in list order; large ones are copied here when their turn comes.
    constexpr size_t kMaxAhead = 8;
    struct Pending {
        std::optional<SharedFuture<std::shared_ptr<PreparedFile>>> prepared;  // empty for a large file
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
        for (Pending& waiting : pending) {
            if (waiting.prepared)
                waiting.prepared->Get();
        }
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
            if (size > kWholeFileLimit) {
                pending.push_back({std::nullopt, 0});
                continue;
            }
            bytesAhead += size;
            pending.push_back({prepare(file), size});
        }
        if (count > 1)
            progress.store(static_cast<float>(i) / static_cast<float>(count - 1), std::memory_order_relaxed);
        String const relativePath = File::GetRelativePath(cacheFolder, (*files)[i]);
        if (!pending.front().prepared) {
            pending.pop_front();
            if (!output->AddInSlices(relativePath, (*files)[i]))
                return fail(nullptr);
            continue;
        }
        std::optional<std::shared_ptr<PreparedFile>> const prepared = pending.front().prepared->Get();
        bytesAhead -= pending.front().size;
        pending.pop_front();
        if (!prepared || !*prepared || !(*prepared)->read)
            return fail("Failed reading source file.");
        if (!output->Add(relativePath, **prepared))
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
