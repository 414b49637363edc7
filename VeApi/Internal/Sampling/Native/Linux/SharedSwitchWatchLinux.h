#pragma once

#include "VeApi/Internal/Sampling/Native/Linux/ThreadSwitchWatchLinux.h"

#include <linux/perf_event.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kesh {

// Watches the switches of any number of threads of another process in one buffer for each
// CPU, which the events of all of them write into: a watch with a buffer of its own locks two
// pages a thread, and an ordinary user's allowance of locked memory holds some hundreds. This
// locks two pages a CPU, taken when it is made, and costs one descriptor a CPU for each
// thread it watches. Its watches answer as those with a buffer of their own do; each look
// first reads what the buffers got since the last one. Where a buffer had no room for a
// record, every thread it watches counts as having switched, and its sleeps before are no
// longer held. Only where every CPU the machine has is online: a thread could run unseen on
// one that comes online later. The watches must end before it does; one thread at a time.
class SharedSwitchWatchLinux {
public:
    // Empty when the kernel won't open the buffers: perf events are not allowed, a CPU is
    // offline, or no descriptor or locked memory is left (errno tells).
    static std::unique_ptr<SharedSwitchWatchLinux> Create();
    // Whether the locked memory of this process's perf events is limited (it can't lock
    // memory at will): the buffers are then best made before events of threads take it all.
    static bool IsLockedMemoryLimited();
    ~SharedSwitchWatchLinux();
    SharedSwitchWatchLinux(SharedSwitchWatchLinux const&) = delete;
    SharedSwitchWatchLinux& operator=(SharedSwitchWatchLinux const&) = delete;

    // Empty when the kernel won't watch the thread: it has ended, or no descriptor is left
    // (errno tells).
    std::unique_ptr<ThreadSwitchWatchLinux> Watch(uint64_t threadID);
    // The descriptors a watch keeps open, and those the buffers keep.
    size_t GetDescriptorsPerWatch() const { return buffers.size(); }
    size_t GetNumDescriptors() const { return buffers.size(); }

private:
    friend class SharedBufferSwitchWatch;

    // Where the records of one thread go: how many came, and which of the last of them were
    // of it going to sleep (bit 0 the newest).
    struct Thread {
        uint64_t position = 0;
        uint64_t sleeps = 0;
    };
    static constexpr uint64_t kSleepsHeld = 64;

    struct Buffer {
        int fd = -1;
        void* pages = nullptr;
    };

    SharedSwitchWatchLinux() = default;
    // Takes in the records the buffers got since the last read.
    void ReadRecords();
    // Takes in the record whose header, read at `position` of the buffer's `data`, is given.
    void TakeRecord(perf_event_header const& header, unsigned char const* data, uint64_t size, uint64_t position);

    std::vector<Buffer> buffers;
    std::unordered_map<uint32_t, Thread> threads;
};

}  // namespace kesh
