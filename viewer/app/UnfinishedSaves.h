#pragma once

#include "kesh-core/IO/File.h"

#include <string>

namespace kesh {

// What saves write under their unfinished names (SessionSaver::GetUnfinishedTarget), and what
// may be removed of it once a save was cut short (the viewer killed, the machine off).
//
// Every save notes the file or folder it made there, by its device and inode, its birth time
// and its inode's generation number (where the file system keeps them) and its path, in a
// folder of the viewer's application data that only the user can write (never through a
// link), while it holds its lock on it; it takes the note away before it gives the save its
// name, or once it removed what it made. A note is written whole or not at all. So a note
// outlives only a save that was cut short, and a removal takes nothing but such a save's entry,
// unchanged: at its noted path, the same inode born at the same time and of the same
// generation, this user's, of the noted kind, and held by no running save. Where the file
// system keeps neither a birth time nor a generation, nothing tells the entry from a later one
// that got its inode again, and it stays, logged. A file or folder of the user's that merely
// has such a name, or a finished session that another user renamed into the pattern, was never
// noted and stays. Every removal is logged with its path and the disk it frees. Any thread.
class UnfinishedSaves {
public:
    enum class Leftover {
        None,     // nothing at the name
        Removed,  // a noted leftover, removed
        Held,     // a running save's
        Kept,     // not a noted leftover (or it could not be removed whole): it stays
    };

    // "Unfinished saves/" in the viewer's application data; empty before the product is set
    // (ProductInfo), when no note can be kept.
    static File GetNotesFolder();
    // Notes the file or folder open at `entry`, which a save made at `path` and holds locked.
    // False, logged, when the note can't be written: the save goes on, and the next start
    // leaves what it makes there if it is cut short.
    static bool Note(int entry, std::string const& path);
    // Takes the note of the entry open at `entry` away; nothing when there is none.
    static void Forget(int entry);
    // Removes what is at `name` in the folder open at `folder` when it is a noted leftover that
    // no running save holds, as RemoveLeftovers does, for a save that wants the name again.
    static Leftover RemoveLeftover(int folder, std::string const& name);
    // Removes every noted leftover that no running save holds, and drops the notes whose entry
    // is gone or is no longer the noted one (nothing of those is removed). Returns how many were
    // removed, and counts into `held` (when given) those that running saves hold.
    static int RemoveLeftovers(int* held = nullptr);
};

}  // namespace kesh
