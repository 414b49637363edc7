#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "VeApi/Internal/Sampling/Sampler/StackWalker.h"

namespace kesh {

struct StackSnapshotLinux;

// Walks the stack snapshots of one process's threads by the call-frame information of the
// modules it maps (see WalkCallFrames), with modules of its own (ProcessModulesLinux). The
// rules found for each code address are kept until a module they came from is unmapped.
//
// The mappings are read again, at most every 100 ms, after a walk met code outside every
// known mapping (a library loaded since), and once a second in any case (a library replaced
// at the same place). A module whose call-frame information is missing, damaged or for
// another machine gets one log line, the first time a walk needs it; its frames are walked
// by their frame records.
//
// One thread at a time. Nothing is read of the process but its mappings and module files:
// the stack comes from the snapshot, so walks run after the thread has been let go.
class CallFrameUnwinderLinux {
public:
    // Empty when the process's mappings can't be read.
    static std::unique_ptr<CallFrameUnwinderLinux> Create(uint64_t pid);
    ~CallFrameUnwinderLinux();
    CallFrameUnwinderLinux(CallFrameUnwinderLinux const&) = delete;
    CallFrameUnwinderLinux& operator=(CallFrameUnwinderLinux const&) = delete;

    // As WalkCallFrames; at least the program counter.
    size_t Unwind(StackSnapshotLinux const& snapshot, uint64_t (&addresses)[kMaxStackDepth],
                  size_t* bytesRead = nullptr);
    // Makes the next walk read the mappings first: the process mapped code since.
    void NoteMappingsChanged();
    // Counts the reads of the mappings, reading them first when due as a walk would: while
    // the count stays, a walk of the same registers and stack gives the same addresses.
    uint64_t GetMappingsVersion();

private:
    struct Pimpl;
    explicit CallFrameUnwinderLinux(std::unique_ptr<Pimpl> state);
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
