#include "viewer/app/SessionCache.h"

#include "viewer/app/UniqueDescriptor.h"

#include "kesh-core/Logging/Logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kesh {
namespace {

namespace fs = std::filesystem;

// A marked folder that is no link, itself or its marker.
bool IsMarkedFolder(fs::path const& folder) {
    std::error_code error;
    fs::file_status const status = fs::symlink_status(folder, error);
    if (error || fs::is_symlink(status) || !fs::is_directory(status))
        return false;
    return fs::is_regular_file(fs::symlink_status(folder / SessionCache::kMarkerName, error)) && !error;
}

// The folder's marker, opened and locked; -1 when a running viewer holds it or it can't be
// locked (then the folder is left alone: deleting what may be in use loses data).
int TryHold(fs::path const& folder) {
    int const descriptor = ::open((folder / SessionCache::kMarkerName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

enum class Removal { Done, Stopped, Failed };

// The folder `name` inside the folder open at `parent`, opened without following a link,
// when it is a folder of this user; -1 otherwise.
int OpenOwnFolder(int parent, char const* name) {
    int const folder = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (folder >= 0 && (::fstat(folder, &status) != 0 || status.st_uid != ::geteuid())) {
        ::close(folder);
        return -1;
    }
    return folder;
}

// The names in the folder open at `folder`, but "." and "..".
std::optional<std::vector<std::string>> ListFolder(int folder) {
    int const listed = ::dup(folder);
    DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (listing == nullptr) {
        if (listed >= 0)
            ::close(listed);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent const* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    return names;
}

// Removes what the folder open at `folder` holds, file by file and folder by folder, each
// by its name in the folder above it (unlinkat, openat): a folder swapped for a link
// meanwhile is never followed, at any depth, and only what this user owns is removed. A
// marked folder's marker goes last, so that a removal cut short (stopped, or the viewer killed
// meanwhile) leaves the folder marked, for the next clean-up to finish. The disk that the files
// and folders removed took is added to `bytes`, when given.
Removal RemoveContents(int folder, std::function<bool()> const& stopRequested, bool marked, uint64_t* bytes = nullptr) {
    std::optional<std::vector<std::string>> const names = ListFolder(folder);
    if (!names)
        return Removal::Failed;
    uid_t const user = ::geteuid();
    for (std::string const& name : *names) {
        if (marked && name == SessionCache::kMarkerName)
            continue;
        if (stopRequested && stopRequested())
            return Removal::Stopped;
        struct stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_uid != user)
            return Removal::Failed;
        if (S_ISDIR(status.st_mode)) {
            UniqueDescriptor const inner(OpenOwnFolder(folder, name.c_str()));
            if (inner.value < 0)
                return Removal::Failed;
            Removal const removal = RemoveContents(inner.value, stopRequested, false, bytes);
            if (removal != Removal::Done)
                return removal;
            if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
                return Removal::Failed;
        } else if (::unlinkat(folder, name.c_str(), 0) != 0) {
            return Removal::Failed;
        }
        // A file that another name still holds frees nothing.
        if (bytes != nullptr && (S_ISDIR(status.st_mode) || status.st_nlink == 1))
            *bytes += static_cast<uint64_t>(status.st_blocks) * 512;
    }
    if (marked && ::unlinkat(folder, SessionCache::kMarkerName, 0) != 0)
        return Removal::Failed;
    return Removal::Done;
}

// Removes the marked folder `name` of the folder open at `parent`, and the folder itself.
bool RemoveMarkedFolder(int parent, std::string const& name, fs::path const& shownAs,
                        std::function<bool()> const& stopRequested = {}) {
    Removal removal = Removal::Failed;
    {
        UniqueDescriptor const folder(OpenOwnFolder(parent, name.c_str()));
        if (folder.value >= 0)
            removal = RemoveContents(folder.value, stopRequested, true);
    }
    if (removal == Removal::Done && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0)
        removal = Removal::Failed;
    if (removal == Removal::Failed) {
        Logger::Instance().Print(LogLevel::Warning, "Cannot delete the session folder '",
                                 String(shownAs.string().c_str()), "'.");
    }
    return removal == Removal::Done;
}

// The folder opened without following a link, when this user owns it and no other user can
// change what it holds: not writable by others, unless the sticky bit keeps them from
// removing or renaming what is not theirs (as in /tmp). -1 otherwise, logged when `why`.
int OpenCacheFolder(fs::path const& folder, bool why) {
    int const descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    struct stat status {};
    bool const shared = ::fstat(descriptor, &status) != 0 ||
                        ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0);
    if (!shared)
        return descriptor;
    ::close(descriptor);
    if (why) {
        Logger::Instance().Print(LogLevel::Warning, "Not cleaning the cache folder '", String(folder.string().c_str()),
                                 "': others may write into it and it lacks the sticky bit.");
    }
    return -1;
}

// Deletes a marked folder that nobody holds, holding it meanwhile so that no other viewer
// marks or takes it in between. `parent` is the folder open that holds it.
bool DeleteUnheldFolder(int parent, std::string const& name, fs::path const& shownAs,
                        std::function<bool()> const& stopRequested = {}) {
    UniqueDescriptor const folder(OpenOwnFolder(parent, name.c_str()));
    if (folder.value < 0)
        return false;
    struct stat marker {};
    if (::fstatat(folder.value, SessionCache::kMarkerName, &marker, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(marker.st_mode) || marker.st_uid != ::geteuid())
        return false;
    int const held = ::openat(folder.value, SessionCache::kMarkerName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0)
        return false;
    if (::flock(held, LOCK_EX | LOCK_NB) != 0) {
        ::close(held);
        return false;
    }
    bool const deleted = RemoveMarkedFolder(parent, name, shownAs, stopRequested);
    ::close(held);
    return deleted;
}

// As above, for a folder given by its path.
bool DeleteUnheldFolder(fs::path const& folder, std::function<bool()> const& stopRequested = {}) {
    if (!folder.has_filename() || !folder.has_parent_path())
        return false;
    UniqueDescriptor const parent(OpenCacheFolder(folder.parent_path(), false));
    if (parent.value < 0)
        return false;
    return DeleteUnheldFolder(parent.value, folder.filename().string(), folder, stopRequested);
}

bool IsDiscardedName(fs::path const& folder) {
    return folder.filename().string().rfind(SessionCache::kDiscardedPrefix, 0) == 0;
}

// Renames a held folder to a new discarded name beside it: an empty folder of a unique name
// is made, and the folder takes its place in one step. False when either step fails.
bool RenameToDiscarded(fs::path const& folder) {
    std::string name = (folder.parent_path() / (std::string(SessionCache::kDiscardedPrefix) + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr)
        return false;
    if (::rename(folder.c_str(), name.c_str()) == 0)
        return true;
    ::rmdir(name.c_str());
    return false;
}

// Discards a marked folder that nobody holds, holding it meanwhile.
bool DiscardUnheldFolder(fs::path const& folder) {
    if (IsDiscardedName(folder) || !IsMarkedFolder(folder))
        return false;
    int const descriptor = TryHold(folder);
    if (descriptor < 0)
        return false;
    bool const discarded = RenameToDiscarded(folder);
    ::close(descriptor);
    return discarded;
}

// "a/b/" names the folder b: without the empty last part, the link test sees the folder itself.
fs::path FolderPath(File const& folder) {
    fs::path const path = fs::path(folder.GetSTDPath()).lexically_normal();
    return path.has_filename() ? path : path.parent_path();
}

// Deletes, as SessionCache::DeleteSessionFolders, every marked folder in the cache folder, or
// only its discarded ones.
int DeleteFoldersIn(File const& cacheFolder, bool onlyDiscarded, std::function<bool()> const& stopRequested) {
    fs::path const root = FolderPath(cacheFolder);
    UniqueDescriptor const folder(OpenCacheFolder(root, true));
    if (folder.value < 0)
        return 0;
    std::optional<std::vector<std::string>> const names = ListFolder(folder.value);
    if (!names)
        return 0;
    int deleted = 0;
    for (std::string const& name : *names) {
        if (stopRequested && stopRequested())
            break;
        if (onlyDiscarded && !IsDiscardedName(name))
            continue;
        if (DeleteUnheldFolder(folder.value, name, root / name, stopRequested))
            ++deleted;
    }
    return deleted;
}

}  // namespace

SessionFolderHold::SessionFolderHold(File heldFolder, int heldDescriptor)
    : folder(std::move(heldFolder)), descriptor(heldDescriptor) {}

SessionFolderHold::SessionFolderHold(SessionFolderHold&& other) noexcept
    : folder(std::move(other.folder)), descriptor(std::exchange(other.descriptor, -1)) {}

SessionFolderHold& SessionFolderHold::operator=(SessionFolderHold&& other) noexcept {
    if (this != &other) {
        Release();
        folder = std::move(other.folder);
        descriptor = std::exchange(other.descriptor, -1);
    }
    return *this;
}

SessionFolderHold::~SessionFolderHold() {
    Release();
}

void SessionFolderHold::Release() {
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}

File SessionCache::NameSessionFolder(File const& cacheFolder, String const& name) {
    // Taken by anything of that name: a file, a folder or a link, dangling or not.
    auto const taken = [&](String const& candidate) {
        std::error_code error;
        return fs::exists(fs::symlink_status(cacheFolder.GetChildFile(candidate).GetSTDPath(), error));
    };
    String chosen = name;
    for (int suffix = 2; taken(chosen); ++suffix)
        chosen = name + " " + String(suffix);
    return cacheFolder.GetChildFile(chosen + File::FOLDER_DELIMITER);
}

SessionFolderHold SessionCache::MarkSessionFolder(File const& folder) {
    fs::path const path = FolderPath(folder);
    auto const fail = [&]() {
        Logger::Instance().Print(LogLevel::Error, "Cannot make the session folder '", folder, "'.");
        return SessionFolderHold();
    };
    std::error_code error;
    fs::create_directories(path, error);
    if (error || !fs::is_directory(fs::symlink_status(path, error)) || error)
        return fail();
    // The marker is made and locked under a name of its own, then given its name: a clean-up
    // never sees it unheld.
    std::string temporary = (path / (std::string(kMarkerName) + "-XXXXXX")).string();
    int const descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (descriptor < 0)
        return fail();
    fs::path const marker = path / kMarkerName;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        ::close(descriptor);
        ::unlink(temporary.c_str());
        return fail();
    }
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, marker.c_str(), RENAME_NOREPLACE) == 0)
        return SessionFolderHold(folder, descriptor);
    int const renameError = errno;
    ::close(descriptor);
    ::unlink(temporary.c_str());
    // Marked already: taken over when no running viewer holds it.
    if (renameError == EEXIST && IsMarkedFolder(path)) {
        int const existing = TryHold(path);
        if (existing >= 0)
            return SessionFolderHold(folder, existing);
    }
    return fail();
}

File SessionCache::MakeSessionFolder(File const& cacheFolder, String const& name) {
    File const folder = cacheFolder.GetChildFile(name + File::FOLDER_DELIMITER);
    std::error_code error;
    fs::create_directories(cacheFolder.GetSTDPath(), error);
    if (error || !fs::create_directory(folder.GetSTDPath(), error) || error) {
        Logger::Instance().Print(LogLevel::Error, "Cannot make the session folder '", folder, "'.");
        return File();
    }
    if (!MarkSessionFolder(folder)) {
        folder.DeleteFile();
        return File();
    }
    return folder;
}

bool SessionCache::DeleteOwnFolder(int parent, String const& name, uint64_t* bytes) {
    Removal removal = Removal::Failed;
    {
        UniqueDescriptor const folder(OpenOwnFolder(parent, name.GetCString()));
        if (folder.value >= 0)
            removal = RemoveContents(folder.value, {}, false, bytes);
        struct stat status {};
        if (removal == Removal::Done && bytes != nullptr && ::fstat(folder.value, &status) == 0)
            *bytes += static_cast<uint64_t>(status.st_blocks) * 512;
    }
    return removal == Removal::Done && ::unlinkat(parent, name.GetCString(), AT_REMOVEDIR) == 0;
}

bool SessionCache::DeleteSessionFolder(File const& folder) {
    return DeleteUnheldFolder(FolderPath(folder));
}

bool SessionCache::DeleteSessionFolder(SessionFolderHold hold, std::function<bool()> const& stopRequested) {
    File const folder = hold.GetFolder();
    hold.Release();
    return !folder.IsEmpty() && DeleteUnheldFolder(FolderPath(folder), stopRequested);
}

int SessionCache::DeleteSessionFolders(File const& cacheFolder, std::function<bool()> const& stopRequested) {
    return DeleteFoldersIn(cacheFolder, false, stopRequested);
}

int SessionCache::DeleteDiscardedFolders(File const& cacheFolder) {
    return DeleteFoldersIn(cacheFolder, true, {});
}

bool SessionCache::RunDeleterIfAsked(int argc, char const* const* argv) {
    if (argc != 3 || std::strcmp(argv[1], kDeleteDiscardedArgument) != 0)
        return false;
    DeleteDiscardedFolders(File(String(argv[2])));
    return true;
}

int SessionCache::StartDiscardedFoldersDeleter(File const& program, File const& cacheFolder) {
    std::string const path = program.GetSTDPath();
    std::string const folder = FolderPath(cacheFolder).string();
    // As the program's own name, not the link's it may be started by ("/proc/self/exe").
    std::error_code error;
    fs::path const target = fs::read_symlink(path, error);
    std::string name = (error ? fs::path(path) : target).filename().string();
    char* const argv[] = {name.data(), const_cast<char*>(kDeleteDiscardedArgument), const_cast<char*>(folder.c_str()),
                          nullptr};
    // Signals as a new program gets them: none blocked, none left ignored by the viewer.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    bool const prepared = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                          posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                          posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0 &&
                          posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
                          posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                                    POSIX_SPAWN_SETSIGDEF) == 0 &&
                          posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
                          posix_spawnattr_setsigdefault(&attributes, &all) == 0;
    pid_t process = -1;
    int const result = prepared ? posix_spawn(&process, path.c_str(), &actions, &attributes, argv, environ) : EINVAL;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        Logger::Instance().Print(LogLevel::Warning, "Cannot start the deletion of the discarded session folders in '",
                                 cacheFolder, "': ", String(std::strerror(result)), ".");
        return -1;
    }
    return process;
}

bool SessionCache::DiscardSessionFolder(SessionFolderHold hold, File const& cacheFolder) {
    if (!hold)
        return false;
    fs::path const folder = FolderPath(hold.GetFolder());
    std::error_code error;
    bool const inCacheFolder =
        fs::equivalent(folder.parent_path(), FolderPath(cacheFolder), error) && !error;
    // Renamed while still held, so that no other viewer's clean-up takes it in between.
    if (inCacheFolder && IsMarkedFolder(folder) && RenameToDiscarded(folder))
        return true;
    return DeleteSessionFolder(std::move(hold));
}

int SessionCache::DiscardSessionFolders(File const& cacheFolder) {
    std::error_code error;
    fs::path const root(cacheFolder.GetSTDPath());
    if (fs::is_symlink(fs::symlink_status(root, error)) || !fs::is_directory(fs::symlink_status(root, error)))
        return 0;
    // Not in a folder where others could plant or swap what gets renamed.
    if (UniqueDescriptor const folder(OpenCacheFolder(FolderPath(cacheFolder), false)); folder.value < 0)
        return 0;
    // Listed first: the renames add entries to the folder being listed.
    std::vector<fs::path> folders;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error))
        folders.push_back(it->path());
    int discarded = 0;
    for (fs::path const& folder : folders) {
        if (DiscardUnheldFolder(folder))
            ++discarded;
    }
    return discarded;
}

SessionCacheCleaner::SessionCacheCleaner(File cacheFolder)
    : Thread(String("Session cache cleaner")), folder(std::move(cacheFolder)) {
    Start();
}

SessionCacheCleaner::~SessionCacheCleaner() {
    Stop(kWaitForever);
}

void SessionCacheCleaner::Run() {
    int const deleted = SessionCache::DeleteSessionFolders(folder, [this] { return IsStopRequested(); });
    if (deleted > 0)
        Logger::Instance().Print(LogLevel::Info, "Session folders deleted from the cache: ", deleted, ".");
}

}  // namespace kesh
