#include "viewer/app/UnfinishedSaves.h"

#include "viewer/app/SessionCache.h"
#include "viewer/app/UniqueDescriptor.h"

#include "kesh-core/FileSystem/CopyTarget.h"
#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/ProductInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace kesh {
namespace {

namespace fs = std::filesystem;

// A note is a few hundred bytes: the path of one entry.
constexpr off_t kMaxNoteSize = 64 * 1024;

// What tells a save's own file or folder from anything else: all of it stays as it is until
// the entry is removed, whatever is written into it.
struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool folder = false;
    // The birth time, where the file system keeps one: an inode number that the system gives
    // a new file again comes with another birth time.
    bool born = false;
    int64_t bornSeconds = 0;
    uint32_t bornNanoseconds = 0;

    bool IsSameEntry(Identity const& other) const { return device == other.device && inode == other.inode; }
    bool operator==(Identity const&) const = default;
};

struct Found {
    Identity identity;
    uid_t owner = 0;
    bool regularOrFolder = false;
};

// The entry `name` in the folder open at `folder`, links not followed; with an empty name, the
// entry open at `folder` itself. Empty, errno set, when it can't be looked at.
std::optional<Found> Look(int folder, char const* name) {
    struct statx status {};
    int const flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(folder, name, flags, STATX_TYPE | STATX_INO | STATX_UID | STATX_BTIME, &status) != 0)
        return std::nullopt;
    Found found;
    found.identity.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    found.identity.inode = status.stx_ino;
    found.identity.folder = S_ISDIR(status.stx_mode);
    found.identity.born = (status.stx_mask & STATX_BTIME) != 0;
    if (found.identity.born) {
        found.identity.bornSeconds = status.stx_btime.tv_sec;
        found.identity.bornNanoseconds = status.stx_btime.tv_nsec;
    }
    found.owner = status.stx_uid;
    found.regularOrFolder = found.identity.folder || S_ISREG(status.stx_mode);
    return found;
}

// A note, named after the entry's device and inode ("2049-1234567"), holds
// "<d or f> <1 when born> <birth seconds> <birth nanoseconds>\n<path>".
std::string NoteName(Identity const& identity) {
    return std::to_string(identity.device) + "-" + std::to_string(identity.inode);
}

struct NoteText {
    Identity identity;
    std::string path;
};

std::optional<NoteText> ReadNote(int notes, std::string const& name) {
    NoteText note;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    int used = 0;
    if (std::sscanf(name.c_str(), "%llu-%llu%n", &device, &inode, &used) != 2 || size_t(used) != name.size())
        return std::nullopt;
    note.identity.device = device;
    note.identity.inode = inode;
    UniqueDescriptor const file(::openat(notes, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (file.value < 0 || ::fstat(file.value, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid() || status.st_size > kMaxNoteSize)
        return std::nullopt;
    std::string text(static_cast<size_t>(status.st_size), '\0');
    if (::pread(file.value, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return std::nullopt;
    char kind = 0;
    int born = 0;
    long long seconds = 0;
    unsigned nanoseconds = 0;
    used = 0;
    if (std::sscanf(text.c_str(), "%c %d %lld %u\n%n", &kind, &born, &seconds, &nanoseconds, &used) != 4 || used == 0 ||
        (kind != 'd' && kind != 'f'))
        return std::nullopt;
    note.identity.folder = kind == 'd';
    note.identity.born = born != 0;
    note.identity.bornSeconds = seconds;
    note.identity.bornNanoseconds = nanoseconds;
    note.path = text.substr(static_cast<size_t>(used));
    if (note.path.empty() || note.path.front() != '/')
        return std::nullopt;
    return note;
}

// The notes folder, opened, when it is the user's and nobody else may write into it; made
// first when `make`. -1 otherwise: notes that others could plant would prove nothing.
UniqueDescriptor OpenNotes(bool make) {
    File const folder = UnfinishedSaves::GetNotesFolder();
    if (folder.IsEmpty())
        return UniqueDescriptor();
    if (make && folder.GetParentFolder().Create())
        ::mkdir(folder.GetSTDPath().c_str(), 0700);
    UniqueDescriptor notes(::open(folder.GetSTDPath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (notes.value < 0 || (::fstat(notes.value, &status) == 0 && status.st_uid == ::geteuid() &&
                            (status.st_mode & (S_IWGRP | S_IWOTH)) == 0))
        return notes;
    Logger::Instance().Print(LogLevel::Warning, "Not using the notes of unfinished saves in '", folder,
                             "': it is not this user's alone.");
    return UniqueDescriptor();
}

enum class Outcome { Gone, Removed, Held, Stale, Failed };

// Removes the noted entry `name` of the folder open at `folder` when it is still the noted one,
// unchanged and unheld. Stale: something else is at the name, or the noted entry was changed;
// it stays. Failed (logged): it could not be removed whole; what is left is still noted.
Outcome RemoveNoted(int folder, std::string const& name, NoteText const& note) {
    std::optional<Found> const found = Look(folder, name.c_str());
    if (!found)
        return errno == ENOENT ? Outcome::Gone : Outcome::Failed;
    if (!found->identity.IsSameEntry(note.identity))
        return Outcome::Stale;
    if (!(found->identity == note.identity) || !found->regularOrFolder || found->owner != ::geteuid())
        return Outcome::Stale;
    // In a folder that others may write into without the sticky bit's protection, they can
    // remove a leftover and a later file of the user's may get its inode number again: only a
    // birth time tells the two apart there.
    struct stat folderStatus {};
    bool const shared = ::fstat(folder, &folderStatus) != 0 ||
                        ((folderStatus.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folderStatus.st_mode & S_ISVTX) == 0);
    if (shared && !note.identity.born) {
        Logger::Instance().Print(LogLevel::Warning, "Not removing the unfinished save '", String(note.path),
                                 "': others may write into its folder, which lacks the sticky bit, and its file "
                                 "system keeps no birth times to prove it is the save's.");
        return Outcome::Stale;
    }
    bool const isFolder = note.identity.folder;
    UniqueDescriptor const held(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0)));
    std::optional<Found> const opened = held.value >= 0 ? Look(held.value, "") : std::nullopt;
    if (!opened || !opened->identity.IsSameEntry(note.identity))
        return Outcome::Stale;
    if (::flock(held.value, LOCK_EX | LOCK_NB) != 0)
        return Outcome::Held;
    // Held meanwhile, so that no other viewer removes or takes it in between.
    uint64_t bytes = 0;
    bool removed = false;
    if (isFolder) {
        removed = SessionCache::DeleteOwnFolder(folder, String(name), &bytes);
    } else {
        struct stat status {};
        std::optional<Found> const named = Look(folder, name.c_str());
        removed = ::fstat(held.value, &status) == 0 && named && named->identity.IsSameEntry(note.identity) &&
                  ::unlinkat(folder, name.c_str(), 0) == 0;
        bytes = static_cast<uint64_t>(status.st_size);
    }
    if (!removed) {
        Logger::Instance().Print(LogLevel::Warning, "Cannot remove the unfinished save '", String(note.path),
                                 "' whole.");
        return Outcome::Failed;
    }
    Logger::Instance().Print(LogLevel::Info, "Removed what a save cut short left: '", String(note.path), "', ", bytes,
                             " bytes.");
    return Outcome::Removed;
}

UnfinishedSaves::Leftover ToLeftover(Outcome outcome) {
    switch (outcome) {
    case Outcome::Gone: return UnfinishedSaves::Leftover::None;
    case Outcome::Removed: return UnfinishedSaves::Leftover::Removed;
    case Outcome::Held: return UnfinishedSaves::Leftover::Held;
    case Outcome::Stale:
    case Outcome::Failed: return UnfinishedSaves::Leftover::Kept;
    }
    return UnfinishedSaves::Leftover::Kept;
}

// Whether the note has served: its entry is removed, gone or no longer the noted one.
bool IsDone(Outcome outcome) {
    return outcome == Outcome::Gone || outcome == Outcome::Removed || outcome == Outcome::Stale;
}

}  // namespace

File UnfinishedSaves::GetNotesFolder() {
    if (!ProductInfo::HasCurrent())
        return File();
    return ProductInfo::GetCurrent().GetLocalUserAppDataFolder().GetChildFile("Unfinished saves/");
}

bool UnfinishedSaves::Note(int entry, std::string const& path) {
    std::optional<Found> const found = Look(entry, "");
    UniqueDescriptor const notes = found ? OpenNotes(true) : UniqueDescriptor();
    errno = 0;
    if (notes.value >= 0) {
        Identity const& identity = found->identity;
        char head[96];
        std::snprintf(head, sizeof(head), "%c %d %" PRId64 " %" PRIu32 "\n", identity.folder ? 'd' : 'f',
                      identity.born ? 1 : 0, identity.bornSeconds, identity.bornNanoseconds);
        std::string const text = head + path;
        std::string const name = NoteName(identity);
        UniqueDescriptor const file(
            ::openat(notes.value, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        // On the disk before the save writes anything a note would be needed for.
        if (file.value >= 0 && WriteFully(file.value, reinterpret_cast<uint8_t const*>(text.data()), text.size()) &&
            ::fsync(file.value) == 0)
            return true;
    }
    String const cause = errno != 0 ? String(": ") + FileSystem::DescribeError(errno) : String();
    Logger::Instance().Print(LogLevel::Warning, "Cannot note the unfinished save '", String(path), "' in '",
                             GetNotesFolder(), "'", cause, ".");
    return false;
}

void UnfinishedSaves::Forget(int entry) {
    std::optional<Found> const found = Look(entry, "");
    UniqueDescriptor const notes = found ? OpenNotes(false) : UniqueDescriptor();
    if (notes.value >= 0)
        ::unlinkat(notes.value, NoteName(found->identity).c_str(), 0);
}

UnfinishedSaves::Leftover UnfinishedSaves::RemoveLeftover(int folder, std::string const& name) {
    std::optional<Found> const found = Look(folder, name.c_str());
    if (!found)
        return errno == ENOENT ? Leftover::None : Leftover::Kept;
    UniqueDescriptor const notes = OpenNotes(false);
    std::string const noteName = NoteName(found->identity);
    std::optional<NoteText> const note = notes.value >= 0 ? ReadNote(notes.value, noteName) : std::nullopt;
    if (!note || fs::path(note->path).filename() != name)
        return Leftover::Kept;
    Outcome const outcome = RemoveNoted(folder, name, *note);
    if (IsDone(outcome))
        ::unlinkat(notes.value, noteName.c_str(), 0);
    return ToLeftover(outcome);
}

int UnfinishedSaves::RemoveLeftovers(int* held) {
    UniqueDescriptor const notes = OpenNotes(false);
    if (notes.value < 0)
        return 0;
    std::vector<std::string> names;
    if (DIR* listing = ::fdopendir(::fcntl(notes.value, F_DUPFD_CLOEXEC, 0))) {
        while (dirent const* entry = ::readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
        ::closedir(listing);
    }
    int removed = 0;
    for (std::string const& name : names) {
        std::optional<NoteText> const note = ReadNote(notes.value, name);
        if (!note)
            continue;
        fs::path const path(note->path);
        UniqueDescriptor const folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        Outcome outcome = Outcome::Failed;
        if (folder.value >= 0)
            outcome = RemoveNoted(folder.value, path.filename().string(), *note);
        else if (errno == ENOENT || errno == ENOTDIR)
            outcome = Outcome::Gone;
        removed += outcome == Outcome::Removed ? 1 : 0;
        if (held != nullptr && outcome == Outcome::Held)
            ++*held;
        if (IsDone(outcome))
            ::unlinkat(notes.value, name.c_str(), 0);
    }
    return removed;
}

}  // namespace kesh
