#include "viewer/app/UnfinishedSaves.h"

#include "viewer/app/SessionCache.h"
#include "viewer/app/UniqueDescriptor.h"

#include "kesh-core/FileSystem/CopyTarget.h"
#include "kesh-core/FileSystem/FileSystem.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/ProductInfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
    // The inode's generation number, where the file system keeps one (ext2 to ext4, btrfs): it
    // changes whenever the inode is given to a new file, birth times or not.
    bool generationKept = false;
    uint32_t generation = 0;

    bool IsSameEntry(Identity const& other) const { return device == other.device && inode == other.inode; }
    // Whether something that changes with the entry tells it from a later one at its inode:
    // without, the device, inode and kind match a new file or folder of the user's at once.
    bool IsProvable() const { return born || generationKept; }
    // Whether this is the noted entry, unchanged: a note of an earlier build has no generation.
    bool Matches(Identity const& noted) const {
        return IsSameEntry(noted) && folder == noted.folder && born == noted.born &&
               bornSeconds == noted.bornSeconds && bornNanoseconds == noted.bornNanoseconds &&
               (!noted.generationKept || (generationKept && generation == noted.generation));
    }
};

struct Found {
    Identity identity;
    uid_t owner = 0;
    bool regularOrFolder = false;
};

// The entry `name` in the folder open at `folder`, links not followed; with an empty name, the
// entry open at `folder` itself, with its generation number. Empty, errno set, when it can't be
// looked at.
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
    // Asked of an open file or folder only. The system writes an int there.
    int generation = 0;
    if (name[0] == '\0' && found.regularOrFolder && ::ioctl(folder, FS_IOC_GETVERSION, &generation) == 0) {
        found.identity.generationKept = true;
        found.identity.generation = static_cast<uint32_t>(generation);
    }
    return found;
}

// A note, named after the entry's device and inode ("2049-1234567"), holds
// "<d or f> <1 when born> <birth seconds> <birth nanoseconds> <1 when a generation is kept>
// <generation>\n<path>"; earlier builds wrote no generation.
std::string NoteName(Identity const& identity) {
    return std::to_string(identity.device) + "-" + std::to_string(identity.inode);
}

// What a note is written as until it is whole: no note is ever read half written.
constexpr char const* kUnwrittenSuffix = ".new";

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
    size_t const lineEnd = text.find('\n');
    if (lineEnd == std::string::npos)
        return std::nullopt;
    std::string const head = text.substr(0, lineEnd);
    char kind = 0;
    int born = 0;
    long long seconds = 0;
    unsigned nanoseconds = 0;
    int generationKept = 0;
    unsigned generation = 0;
    int const fields = std::sscanf(head.c_str(), "%c %d %lld %u %d %u", &kind, &born, &seconds, &nanoseconds,
                                   &generationKept, &generation);
    if ((fields != 4 && fields != 6) || (kind != 'd' && kind != 'f'))
        return std::nullopt;
    note.identity.folder = kind == 'd';
    note.identity.born = born != 0;
    note.identity.bornSeconds = seconds;
    note.identity.bornNanoseconds = nanoseconds;
    note.identity.generationKept = fields == 6 && generationKept != 0;
    note.identity.generation = note.identity.generationKept ? generation : 0;
    note.path = text.substr(lineEnd + 1);
    if (note.path.empty() || note.path.front() != '/')
        return std::nullopt;
    return note;
}

// The notes folder, opened when it is a folder of the user's that nobody else may write into
// (notes that others could plant would prove nothing); made first when `make`. Otherwise no
// descriptor, and why not, empty when there is no such folder yet.
struct NotesFolder {
    UniqueDescriptor descriptor;
    String refusal;
};

NotesFolder OpenNotes(bool make) {
    NotesFolder notes;
    File const folder = UnfinishedSaves::GetNotesFolder();
    if (folder.IsEmpty())
        return notes;
    // Without the "/" that ends a folder's path, which would make the system follow a link.
    std::string path = folder.GetSTDPath();
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (make && folder.GetParentFolder().Create())
        ::mkdir(path.c_str(), 0700);
    UniqueDescriptor opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (opened.value < 0) {
        int const error = errno;
        if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode))
            notes.refusal = "it is a link";
        else if (error != ENOENT || make)
            notes.refusal = FileSystem::DescribeError(error);
    } else if (::fstat(opened.value, &status) != 0) {
        notes.refusal = FileSystem::DescribeError(errno);
    } else if (status.st_uid != ::geteuid()) {
        notes.refusal = "it is another user's";
    } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        notes.refusal = "others may write into it";
    } else {
        notes.descriptor = std::move(opened);
    }
    return notes;
}

// The notes folder for reading and removing notes; no descriptor, after a warning that says
// why when there is a reason, when it can't be used.
UniqueDescriptor OpenNotesToRead() {
    NotesFolder notes = OpenNotes(false);
    if (!notes.refusal.IsEmpty())
        Logger::Instance().Print(LogLevel::Warning, "Not using the notes of unfinished saves in '",
                                 UnfinishedSaves::GetNotesFolder(), "': ", notes.refusal, ".");
    return std::move(notes.descriptor);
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
    if (found->identity.folder != note.identity.folder || !found->regularOrFolder || found->owner != ::geteuid())
        return Outcome::Stale;
    // The user, or another user where others may write, can remove a leftover by hand, and a
    // later file or folder of the user's gets its inode number again at once: only something
    // that changes with the entry tells the two apart.
    if (!note.identity.IsProvable()) {
        Logger::Instance().Print(LogLevel::Warning, "Not removing the unfinished save '", String(note.path),
                                 "': its file system keeps neither birth times nor generation numbers to prove it "
                                 "is the save's and not a later file of the same inode; remove it by hand if it is.");
        return Outcome::Stale;
    }
    bool const isFolder = note.identity.folder;
    UniqueDescriptor const held(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0)));
    std::optional<Found> const opened = held.value >= 0 ? Look(held.value, "") : std::nullopt;
    if (!opened || !opened->identity.Matches(note.identity))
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
        // What the removal frees: nothing of a file that another name still holds.
        bytes = status.st_nlink == 1 ? static_cast<uint64_t>(status.st_blocks) * 512 : 0;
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
    String cause = found ? String() : FileSystem::DescribeError(errno);
    NotesFolder const notes = found ? OpenNotes(true) : NotesFolder();
    if (notes.descriptor.value >= 0) {
        Identity const& identity = found->identity;
        char head[128];
        std::snprintf(head, sizeof(head), "%c %d %" PRId64 " %" PRIu32 " %d %" PRIu32 "\n", identity.folder ? 'd' : 'f',
                      identity.born ? 1 : 0, identity.bornSeconds, identity.bornNanoseconds,
                      identity.generationKept ? 1 : 0, identity.generation);
        std::string const text = head + path;
        std::string const name = NoteName(identity);
        std::string const unwritten = name + kUnwrittenSuffix;
        int const folder = notes.descriptor.value;
        // Written whole and on the disk before it takes its name and the save writes anything a
        // note would be needed for; a note that can't be is removed at once.
        errno = 0;
        UniqueDescriptor const file(
            ::openat(folder, unwritten.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.value >= 0 && WriteFully(file.value, reinterpret_cast<uint8_t const*>(text.data()), text.size()) &&
            ::fsync(file.value) == 0 && ::renameat(folder, unwritten.c_str(), folder, name.c_str()) == 0)
            return true;
        cause = errno != 0 ? FileSystem::DescribeError(errno) : String();
        if (file.value >= 0)
            ::unlinkat(folder, unwritten.c_str(), 0);
    } else if (found) {
        cause = notes.refusal;
    }
    Logger::Instance().Print(LogLevel::Warning, "Cannot note the unfinished save '", String(path), "' in '",
                             GetNotesFolder(), "'", cause.IsEmpty() ? String() : String(": ") + cause, ".");
    return false;
}

void UnfinishedSaves::Forget(int entry) {
    std::optional<Found> const found = Look(entry, "");
    NotesFolder const notes = found ? OpenNotes(false) : NotesFolder();
    if (notes.descriptor.value >= 0)
        ::unlinkat(notes.descriptor.value, NoteName(found->identity).c_str(), 0);
}

UnfinishedSaves::Leftover UnfinishedSaves::RemoveLeftover(int folder, std::string const& name) {
    std::optional<Found> const found = Look(folder, name.c_str());
    if (!found)
        return errno == ENOENT ? Leftover::None : Leftover::Kept;
    UniqueDescriptor const notes = OpenNotesToRead();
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
    UniqueDescriptor const notes = OpenNotesToRead();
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
