#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kesh {

class File;
class MappedFile;

// What protects the disk from the session caches: the free space they leave on their volume.
// A table file is made or grown only while the volume keeps its floor free after it, and the
// blocks a table is written through its mapping are reserved before it is written there, so
// that a full disk fails the growth (an error the session shows as "Disk Full") and never
// faults a write through a mapping. Every session checks the same floor, whatever its
// source.
//
// The floor is 1 GiB, or a sixteenth of a volume smaller than 16 GiB, so that a small volume
// still holds small sessions. Any thread; the note of a failure for want of disk is kept for
// the thread that failed, the data source's.
class DiskFloor {
public:
    static constexpr uint64_t kMostFloor = uint64_t{1} << 30;
    // What the user can do about a volume short of room, the end of every refusal's line.
    static constexpr char kWhatTheUserCanDo[] =
        "free space on that disk, or choose another Cache Folder in the preferences";

    // The floor of the volume that holds `onVolume` (a file or folder that exists).
    static uint64_t Get(File const& onVolume);
    // What the volume of `onVolume` has free and what of it stays free; empty when the system
    // can't tell.
    struct Room {
        uint64_t available = 0;
        uint64_t floor = 0;
        bool IsBelowFloor() const { return available < floor; }
    };
    static std::optional<Room> GetRoom(File const& onVolume);
    // A sentence for the user on a volume short of room: the folder, what is free, what must
    // stay free and what the user can do.
    static std::string DescribeShortage(File const& folder, Room room);

    // Whether `bytes` more on the volume of `onVolume` leave its floor free. False after an
    // error line that says so, which a session shows as its cause (errno ENOSPC then); the
    // thread's refusals after the first are not logged again until it asks.
    static bool HasRoomFor(File const& onVolume, uint64_t bytes);
    // Makes bytes [offset, offset + length) of a table file's mapping writable, the file's
    // blocks under them its own, once the floor allows: written through the mapping they then
    // never fault (MappedFile::MakeWritable). The range must lie within the file. False after
    // one error line naming the file and the cause.
    static bool ReserveBlocks(File const& file, MappedFile const& mapping, uint64_t offset, uint64_t length);

    // Notes a failed write of the calling thread: one for want of disk (ENOSPC, EDQUOT) counts
    // as the disk being full. The floor's refusals are noted already. False when the failure
    // is a want of disk that the thread noted already (since it last asked): its line would
    // say nothing new, as every table of a new second fails alike then.
    static bool NoteWriteFailure(int error);
    // Whether the calling thread failed a write for want of disk since it last asked; clears it.
    static bool TakeDiskFullOfThread();

    // A floor for every volume in place of the volume's own (tests); empty for the volume's.
    static void SetFixedFloor(std::optional<uint64_t> floor);
};

}  // namespace kesh
