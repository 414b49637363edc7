#pragma once

#include "VeApi/Internal/Sampling/Native/Linux/PerCPUBuffersLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadSwitchWatchLinux.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

namespace kesh {

// Watches the switches of any number of threads of another process in one buffer for each
// CPU, which the events of all of them write into: a watch with a buffer of its own locks two
// pages a thread, and an ordinary user's allowance of locked memory holds some hundreds. This
// locks two pages a CPU, taken when it is made, and costs one descriptor a CPU for each
// thread it watches. Its watches answer as those with a buffer of their own do; each look
// first reads what the buffers got since the last one. Where a buffer had no room for a
// record, every thread it watches counts as having switched, and its sleeps before are no
// longer held. Only where every CPU the machine has is online (PerCPUBuffersLinux). The
// watches must end before it does; one thread at a time.
class SharedSwitchWatchLinux {
public:
    // Empty when the kernel won't open the buffers: perf events are not allowed, a CPU is
    // offline, or no descriptor or locked memory is left (errno tells).
    static std::unique_ptr<SharedSwitchWatchLinux> Create();
    // Watches threads whose switches other events record into buffers another object owns
    // (WatchRecorded): `readRecords` takes in what those got since its last call, handing
    // each record of a switch or of a loss to TakeRecord.
    explicit SharedSwitchWatchLinux(std::function<void()> readRecords);
    // Whether the locked memory of this process's perf events is limited (it can't lock
    // memory at will): the buffers are then best made before events of threads take it all.
    static bool IsLockedMemoryLimited();
    ~SharedSwitchWatchLinux();
    SharedSwitchWatchLinux(SharedSwitchWatchLinux const&) = delete;
    SharedSwitchWatchLinux& operator=(SharedSwitchWatchLinux const&) = delete;

    // Empty when the kernel won't watch the thread: it has ended, or no descriptor is left
    // (errno tells).
    std::unique_ptr<ThreadSwitchWatchLinux> Watch(uint64_t threadID);
    // A watch of a thread whose events already record its switches into the buffers, on
    // descriptors another object keeps: `endCheck` is one of them, which must stay open while
    // the watch lasts. It takes no descriptor of its own.
    std::unique_ptr<ThreadSwitchWatchLinux> WatchRecorded(uint64_t threadID, int endCheck);
    // Takes in one record of the buffers: a switch of a watched thread, or a loss.
    void TakeRecord(PerCPUBuffersLinux::Record const& record);
    // The descriptors a watch keeps open, and those the buffers keep.
    size_t GetDescriptorsPerWatch() const { return buffers->GetNumBuffers(); }
    size_t GetNumDescriptors() const { return buffers->GetNumBuffers(); }

private:
    friend class SharedBufferSwitchWatch;

    // Where the records of one thread go: how many came, and which of the last of them were
    // of it going to sleep (bit 0 the newest).
    struct Thread {
        uint64_t position = 0;
        uint64_t sleeps = 0;
    };
    static constexpr uint64_t kSleepsHeld = 64;

    explicit SharedSwitchWatchLinux(std::unique_ptr<PerCPUBuffersLinux> perCPU);

    // Null where the buffers are another object's.
    std::unique_ptr<PerCPUBuffersLinux> buffers;
    // Takes in the records the buffers got since the last read.
    std::function<void()> readRecords;
    std::unordered_map<uint32_t, Thread> threads;
};

}  // namespace kesh
