#pragma once

#include <cstddef>
#include <cstdint>

namespace kesh {

// The most addresses one stack holds: the program counter and 254 return addresses.
constexpr size_t kMaxStackDepth = 255;

// Stands in a stack for the frames a walk couldn't reach because the copy of the stack it
// walked ended first: the outermost entry of such a stack. No code lies there (it is a
// kernel address), and the symbol reader names it "[stack cut]".
constexpr uint64_t kStackCutAddress = 0xFFFF'FFFF'FFFF'FF00;

// Ends a walk of `count` addresses, innermost first, whose stack goes on beyond them: appends
// kStackCutAddress, or puts it in place of the outermost address when the stack is full, so
// that a cut stack always says so. Returns the new count.
inline size_t MarkStackCut(uint64_t (&addresses)[kMaxStackDepth], size_t count) {
    if (count == kMaxStackDepth)
        --count;
    addresses[count++] = kStackCutAddress;
    return count;
}

// Walks the chain of 16-byte frame records [next frame pointer, return address] that
// starts at `framePointer`, as code built with frame pointers lays them out on x86_64 and
// Arm64. Writes the program counter, then each return address that is not 0, minus one (so
// that it lies inside the call), into `addresses`, innermost first; returns how many.
//
// The walk ends at a frame pointer of 0, at a record that can't be read, after
// kMaxStackDepth - 1 records, or at a record whose next frame pointer doesn't lie strictly
// above it: stacks grow down, so a chain that loops or goes backwards is corrupt, and
// following it could hold the stopped thread forever. A chain that goes on beyond the
// records read ends in kStackCutAddress, in place of the outermost return address when the
// stack is full (see MarkStackCut).
//
// `readRecord(address, uint64_t record[2])` returns whether both words could be read. It
// runs while the thread is stopped: neither it nor the walk may allocate, lock or log.
template <typename ReadRecord>
size_t WalkFrameRecords(uint64_t programCounter, uint64_t framePointer, ReadRecord&& readRecord,
                        uint64_t (&addresses)[kMaxStackDepth]) {
    size_t count = 0;
    addresses[count++] = programCounter;
    for (size_t records = 0; framePointer != 0; ++records) {
        if (records == kMaxStackDepth - 1)
            return MarkStackCut(addresses, count);
        uint64_t record[2];
        if (!readRecord(framePointer, record))
            break;
        if (record[1] != 0)
            addresses[count++] = record[1] - 1;
        if (record[0] <= framePointer)
            break;
        framePointer = record[0];
    }
    return count;
}

}  // namespace kesh
