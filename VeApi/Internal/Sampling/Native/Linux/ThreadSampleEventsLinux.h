#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "VeApi/Internal/Sampling/Native/Linux/CallFrameWalkLinux.h"

namespace kesh {

// The kernel's own samples of one thread of another process, taken without stopping it: a
// timer of the thread's CPU time at the sampling rate, and every switch of the thread off a
// CPU, each record its user registers and a copy of the top of its user stack. The newest
// record is where the thread is now: where it runs, or where it went to sleep, for as long
// as it sleeps. The records go to a buffer mapped into this process, which the kernel writes
// from its end towards its start, over the oldest records, so that the newest is always
// there to read; records of code mapped by the thread come with them.
//
// Needs the kernel to let this process open perf events on the thread that count in the
// kernel too (the switches happen there): perf_event_paranoid 1 or lower, or the right
// capability, as root has; two descriptors; and the buffer's pages of locked memory.
// One thread at a time.
class ThreadSampleEventsLinux {
public:
    // The part of the stack copied with each record. Stacks deeper than this are walked as
    // far as the copy goes. Sized so that two whole records fit in the buffer: the newest,
    // and the one the kernel may be writing while it is read.
    static constexpr uint32_t kStackCopySize = 16 * 1024 - 512;

    // Empty when the kernel won't sample the thread: it has ended, perf events are not
    // allowed, or no descriptor or locked memory is left (errno tells).
    static std::unique_ptr<ThreadSampleEventsLinux> Create(uint64_t threadID, uint32_t rateHz);
    ~ThreadSampleEventsLinux();
    ThreadSampleEventsLinux(ThreadSampleEventsLinux const&) = delete;
    ThreadSampleEventsLinux& operator=(ThreadSampleEventsLinux const&) = delete;

    // What the kernel recorded since the last read.
    struct Reading {
        // Whether a sample came; then the snapshot holds its registers and stack copy, which
        // last until the next read.
        bool sampled = false;
        // Whether the thread mapped code meanwhile (a library loaded, a program run), as far
        // as the records tell: see `lost`.
        bool mappedCode = false;
        // Whether records were written over before this read (the thread was switched often),
        // among which records of code it mapped may have been.
        bool lost = false;
        // Whether the kernel wrote over the newest record at each try to copy it (the thread
        // was switched off a CPU many times meanwhile): where the thread is is not known.
        bool unsettled = false;
    };
    Reading ReadNewest(StackSnapshotLinux& snapshot);
    // Whether the thread the events were opened on has ended; then no record comes any more,
    // though its number may live on (a thread that ran a program takes the number of the
    // process's main thread).
    bool HasEnded() const;

    // The descriptors each thread takes.
    static constexpr size_t kNumDescriptors = 2;

private:
    ThreadSampleEventsLinux(int timer, int switches, void* mapping);

    // Copies `length` bytes from the buffer's `position` on, across its end.
    void CopyOut(uint64_t position, size_t length, unsigned char* to) const;
    // Reads the sample copied into `record`.
    bool ParseSample(StackSnapshotLinux& snapshot) const;

    int timerFD;
    int switchFD;
    void* pages;
    uint64_t lastHead = 0;
    std::vector<unsigned char> record;
};

}  // namespace kesh
