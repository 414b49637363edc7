/*
 * Compares what statvfs reports as available on a volume with a floor, and refuses growth that
 * would cut into it. HasRoomFor asks the system afresh on each call, and ReserveBlocks goes
 * through it before it touches the mapping. Failures pass through NoteWriteFailure, whose
 * thread-local flag decides whether a line is logged, until TakeDiskFullOfThread clears it.
 */
#include "viewer/data/DiskFloor.h"

#include "kesh-core/IO/File.h"
#include "kesh-core/IO/MappedFile.h"
#include "kesh-core/Logging/Logger.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kesh {

namespace {

// The largest value stands for "none set", which leaves 0 usable as a fixed floor that keeps
// nothing free.
constexpr uint64_t kNoFixedFloor = ~uint64_t{0};
constexpr uint64_t kVolumeShare = 16;

// Relaxed access is enough: the value stands alone and publishes no other data.
std::atomic<uint64_t> fixedFloor{kNoFixedFloor};
thread_local bool diskFullOfThread = false;

uint64_t FloorOf(struct statvfs const& volume) {
    uint64_t const fixed = fixedFloor.load(std::memory_order_relaxed);
    if (fixed != kNoFixedFloor)
        return fixed;
    uint64_t const total = static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize;
    // A 4 GiB volume keeps 256 MiB; from 16 GiB up the cap decides.
    return std::min(DiskFloor::kMostFloor, total / kVolumeShare);
}

// Whether `bytes` more leave the floor free; logged and noted when not.
bool LeavesFloor(struct statvfs const& volume, uint64_t bytes, File const& file) {
    uint64_t const available = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
    uint64_t const floor = FloorOf(volume);
    // The first test keeps the unsigned subtraction from wrapping, and adding `bytes` to the floor
    // instead could overflow. With 1000 free and a floor of 600, 400 bytes pass and 401 don't.
    if (available >= floor && available - floor >= bytes)
        return true;
    errno = ENOSPC;
    if (DiskFloor::NoteWriteFailure(ENOSPC)) {
        Logger::Instance().Print(LogLevel::Error, "Disk full: writing '", file, "' would leave less than ", floor,
                                 " bytes free on its disk, ", available,
                                 " bytes are free; the session takes no more data: ", DiskFloor::kWhatTheUserCanDo, ".");
    }
    return false;
}

void LogReserveFailure(File const& file, int error) {
    if (DiskFloor::NoteWriteFailure(error))
        Logger::Instance().Print(LogLevel::Error, "Failed reserving disk space for '", file, "': ", std::strerror(error));
    // Set last, because logging may change errno and the caller should still find the cause there.
    errno = error;
}

}  // namespace

uint64_t DiskFloor::Get(File const& onVolume) {
    struct statvfs volume{};
    if (statvfs(onVolume.GetPath().GetCString(), &volume) != 0) {
        // A volume that can't be asked keeps the most.
        uint64_t const fixed = fixedFloor.load(std::memory_order_relaxed);
        return fixed != kNoFixedFloor ? fixed : kMostFloor;
    }
    return FloorOf(volume);
}

std::optional<DiskFloor::Room> DiskFloor::GetRoom(File const& onVolume) {
    struct statvfs volume{};
    if (statvfs(onVolume.GetPath().GetCString(), &volume) != 0)
        return std::nullopt;
    return Room{static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize, FloorOf(volume)};
}

std::string DiskFloor::DescribeShortage(File const& folder, Room room) {
    // In whole megabytes (2^20 bytes) as file managers show them, the exact byte counts beside.
    auto const size = [](uint64_t bytes) {
        // Adding 2^19 before the shift rounds to the nearest: 1572864 bytes give 2 MB, 1572863
        // give 1 MB.
        return std::to_string((bytes + (uint64_t{1} << 19)) >> 20) + " MB (" + std::to_string(bytes) + " bytes)";
    };
    return "The disk of '" + folder.GetSTDPath() + "' has " + size(room.available) + " free, of which " +
           size(room.floor) + " must stay free: " + kWhatTheUserCanDo;
}

bool DiskFloor::HasRoomFor(File const& onVolume, uint64_t bytes) {
    struct statvfs volume{};
    if (statvfs(onVolume.GetPath().GetCString(), &volume) != 0) {
        LogReserveFailure(onVolume, errno);
        return false;
    }
    return LeavesFloor(volume, bytes, onVolume);
}

bool DiskFloor::ReserveBlocks(File const& file, MappedFile const& mapping, uint64_t offset, uint64_t length) {
    if (length == 0)
        return true;
    // A refusal has been noted by now, so it gets no second line here.
    if (!HasRoomFor(file, length))
        return false;
    if (mapping.MakeWritable(offset, length))
        return true;
    LogReserveFailure(file, errno);
    return false;
}

bool DiskFloor::NoteWriteFailure(int error) {
    // Other errors leave the flag alone, so each of them is logged.
    if (error != ENOSPC && error != EDQUOT)
        return true;
    return !std::exchange(diskFullOfThread, true);
}

bool DiskFloor::TakeDiskFullOfThread() {
    return std::exchange(diskFullOfThread, false);
}

void DiskFloor::SetFixedFloor(std::optional<uint64_t> floor) {
    fixedFloor.store(floor.value_or(kNoFixedFloor), std::memory_order_relaxed);
}

}  // namespace kesh
