#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "VeApi/Internal/Sampling/Native/Linux/CallFrameWalkLinux.h"

struct perf_event_attr;

namespace kesh {

// The kernel's own samples of one thread of another process, taken without stopping it: a
// timer of the thread's CPU time at the sampling rate, and a switch of the thread off a CPU,
// each record its user registers and a copy of the top of its user stack. The newest record
// is where the thread was last seen: where it ran, or where it went to sleep, for as long as
// it sleeps. A record of a switch costs the thread the copy of its stack, in its own time: it
// is written at every switch off a CPU of a thread that switches seldom (up to a thousand
// times a second, judged over a tenth of a second), so that each of its sleeps is seen where
// it is, and for one switch off a CPU between two reads (the first after a read that found the
// thread off a CPU) of a thread that switches more often, which would otherwise pay for
// thousands of copies a second. Every switch onto a CPU and off it also comes as a record of
// a few bytes, which tells whether the thread runs and how often it switches. The records go
// to a buffer mapped into this process, which the kernel writes from its end towards its
// start, over the oldest records, so that the newest is always there to read; records of code
// mapped by the thread come with them.
//
// Needs the kernel to let this process open perf events on the thread that count in the
// kernel too (the switches happen there): perf_event_paranoid 1 or lower, or the right
// capability, as root has; two descriptors; and the buffer's pages of locked memory.
// An ordinary user (perf_event_paranoid 2) may have the thread's user space sampled only:
// the timer's samples, taken while the thread runs its program, and the records of its
// switches, but no sample of where it went to sleep (that switch is taken in the kernel).
// One thread at a time.
class ThreadSampleEventsLinux {
public:
    // How far the events see: into the kernel, where the thread's switches off a CPU are
    // sampled too, or its user space alone, as the kernel lets an ordinary user.
    enum class Reach { KernelToo, UserSpace };

    // The part of the stack copied with each record, at first: what most threads' stacks
    // need, and no more, since the kernel copies it in the thread's own time. Stacks deeper
    // than the copy are walked as far as it goes.
    static constexpr uint32_t kStackCopySize = 8 * 1024;
    // A thread switched off a CPU this seldom has its stack copied at every such switch: about
    // what one copy between two reads at 1 kHz costs a thread that switches more often.
    static constexpr double kMaxSeldomSwitchesPerSecond = 1000;
    // The most the kernel copies: a record's size is a 16-bit number.
    static constexpr uint32_t kMaxStackCopySize = 0xFFFF & ~7u;
    // The part copied at first where only the user space is seen: 1 KB less, so that two
    // records and the records of the switches between two reads (some dozens) fit 16 KB, and
    // the buffer with its head page takes five pages of locked memory, not nine. An ordinary
    // user has little of it: the threads of a few hundred more fit.
    static constexpr uint32_t kUserSpaceStackCopySize = kStackCopySize - 1024;
    static constexpr uint32_t GetFirstStackCopySize(Reach reach) {
        return reach == Reach::UserSpace ? kUserSpaceStackCopySize : kStackCopySize;
    }

    // Empty when the kernel won't sample the thread: it has ended, perf events are not
    // allowed (or not as far as `reach`), or no descriptor or locked memory is left (errno
    // tells; `lockedMemoryRanOut`, when given, tells the last apart, which the kernel says
    // as EPERM, as it says a refusal of the events). The buffer holds two whole records of
    // `stackCopySize` bytes of stack: the newest, and the one the kernel may be writing while
    // it is read; more where the kernel is seen too (the more the higher the rate), up to a
    // limit, and no more for the user space alone, whose locked memory an ordinary user has
    // little of. An ordinary user's buffers take the locked memory the kernel allows each
    // user for perf events first, then this process's own (RLIMIT_MEMLOCK). Without
    // `roomForLateReads`, the buffer holds four records whatever the rate: the buffers of
    // thousands of threads at a high rate would lock hundreds of megabytes.
    static std::unique_ptr<ThreadSampleEventsLinux> Create(uint64_t threadID, uint32_t rateHz,
                                                           uint32_t stackCopySize = kStackCopySize,
                                                           Reach reach = Reach::KernelToo,
                                                           bool* lockedMemoryRanOut = nullptr,
                                                           bool roomForLateReads = true);
    ~ThreadSampleEventsLinux();
    ThreadSampleEventsLinux(ThreadSampleEventsLinux const&) = delete;
    ThreadSampleEventsLinux& operator=(ThreadSampleEventsLinux const&) = delete;

    // What the kernel recorded since the last read.
    struct Reading {
        // Whether a sample of where the thread went to sleep came (of its switch off a CPU,
        // but for another thread's turn; never for the user space alone); then the asleep
        // snapshot holds the newest, with its registers and stack copy, which last until the
        // next read.
        bool sampledAsleep = false;
        // Whether such a sample came but holds what the one reported before did, as far as the
        // walk of that one read (see ReadNewest): the thread went back to sleep where it slept,
        // with the same stack. The asleep snapshot is then left as it is.
        bool asleepAsBefore = false;
        // Whether a sample of where it ran came (of the timer, or of a switch for another
        // thread's turn); then the running snapshot holds the newest.
        bool sampledRunning = false;
        // Whether the thread is on a CPU, or was taken off one for another thread's turn, as
        // the newest record of a switch tells (the last read's when none came since).
        bool onCPU = false;
        // Whether the thread went to sleep since its newest sample of a sleep: a sleep that
        // follows that sample by less than the time between two reads has none.
        bool lastSleepUnrecorded = false;
        // Whether anything was recorded since the last read.
        bool newRecords = false;
        // Whether the thread is switched off a CPU seldom (up to a thousand times a second,
        // judged over a tenth of a second at least; not at first): a sleep of it is then a
        // sleep of its own, at a place of its own.
        bool switchesSeldom = false;
        // Whether the thread mapped code meanwhile (a library loaded, a program run), as far
        // as the records tell: see `lost`.
        bool mappedCode = false;
        // Whether records were written over before this read (the thread was switched often),
        // among which records of code it mapped may have been.
        bool lost = false;
        // Whether the kernel wrote over the newest records at each try to copy them (the
        // thread was switched off a CPU many times meanwhile): where the thread is is not known.
        bool unsettled = false;
    };
    // As of `asOf` (monotonic nanoseconds), when given: the records written after it, while
    // the read waited for a CPU, say, are left to the next read, as if it had come then. Where
    // the kernel wrote over those of then, or is about to, as of the oldest it can't yet.
    // Given how many bytes of the stack the walk of the sample of a sleep reported last read,
    // a newer one with the same registers and the same bytes that far is told as such
    // (asleepAsBefore), without a copy.
    Reading ReadNewest(StackSnapshotLinux& asleep, StackSnapshotLinux& running, uint64_t asOf = UINT64_MAX,
                       std::optional<size_t> asleepBytesWalked = std::nullopt);
    // Starts fetching where the kernel says how far it has written, which ReadNewest looks at
    // first: a read of thousands of threads otherwise waits for memory at each.
    void PrefetchHead() const;
    // Whether the thread the events were opened on has ended; then no record comes any more,
    // though its number may live on (a thread that ran a program takes the number of the
    // process's main thread).
    bool HasEnded() const;
    // What HasEnded polls, for a look at the events of many threads in one call: POLLHUP
    // once the thread has ended.
    int GetEndDescriptor() const { return timerFD; }

    // How many bytes the kernel has written so far, all records together.
    uint64_t GetBytesRecorded() const;

    // The part of the stack each record copies.
    uint32_t GetStackCopySize() const { return stackCopySize; }

    // The descriptors each thread takes: its timer, and where the kernel is seen, the event
    // of its switches.
    static constexpr size_t GetNumDescriptors(Reach reach) { return reach == Reach::UserSpace ? 1 : 2; }

    // The attributes of a timer that samples a thread at `rateHz` of its CPU time, each sample
    // with its registers and `stackCopySize` bytes of its stack, as the events write them, but
    // without the records of its switches and of code mapped: for timers whose samples share
    // a buffer (SharedTimerSamplesLinux).
    static perf_event_attr SampleAttributes(uint32_t rateHz, uint32_t stackCopySize, Reach reach);
    // How much of a sample of `size` bytes, whose stack the kernel copied `stackCopied` bytes
    // of, a copy takes: its head and the stack copied.
    static size_t CopiedLength(size_t size, uint64_t stackCopied);
    // Reads a sample of those attributes, copied as far as CopiedLength; the snapshot points
    // into it. False for one without user registers (a kernel thread, a 32-bit program).
    static bool ParseSample(std::vector<unsigned char> const& record, StackSnapshotLinux& snapshot);

private:
    ThreadSampleEventsLinux(int timer, int switches, void* mapping, uint32_t stackCopy, Reach reach,
                            uint32_t lateReadsRate, uint64_t timerEventID);

    size_t GetMaxSampleSize() const;
    size_t GetDataSize() const;

    // Where, from the `head` a read found, the records up to `asOf` start among the `span`
    // bytes written since the last read (`span` when none), and whether the thread is on a
    // CPU by the records after them, when one tells.
    struct AsOfStart {
        uint64_t offset = 0;
        std::optional<bool> runsLater;
    };
    AsOfStart FindAsOfStart(uint64_t head, uint64_t span, uint64_t asOf) const;
    // Copies `length` bytes from the buffer's `position` on, across its end.
    void CopyOut(uint64_t position, size_t length, unsigned char* to) const;
    // How much of the sample of `size` bytes at `position` a copy takes (see CopiedLength).
    size_t CopiedLengthAt(uint64_t position, size_t size) const;
    // Copies the sample of `size` bytes at `position`, as far as its stack was copied.
    void CopySample(uint64_t position, size_t size, std::vector<unsigned char>& to) const;
    // Whether the sample of `size` bytes at `position` holds what the sample of a sleep
    // reported last did, but for its time, as far as `bytesWalked` of its stack.
    bool HoldsReportedSleep(uint64_t position, size_t size, size_t bytesWalked);
    // Judges after a read that saw `switchesOut` switches off a CPU (or `lost` records), of
    // `bytesWritten` since the read before, whether the thread switches seldom.
    void JudgeSwitches(uint64_t switchesOut, bool lost, uint64_t bytesWritten);
    // Arms the event of switches again after a read: for a record at every switch while the
    // thread switches seldom, else for one more; `onCPUNow` by the newest records of all.
    void ArmForSwitches(bool switchedOut, bool newestOutUnsampled, bool onCPUNow);

    int timerFD;
    // -1 for the user space alone.
    int switchFD;
    void* pages;
    uint32_t stackCopySize;
    Reach reach;
    // The rate the buffer holds the records of a late read at: 0 where it holds four only.
    uint32_t lateReadsRateHz;
    // What the kernel writes into the samples of the timer, to tell them from those of switches.
    uint64_t timerID;
    uint64_t lastHead = 0;
    bool onCPU = false;
    bool lastSleepRecorded = false;
    // Whether the event of switches wrote its record since it was last armed.
    bool disarmed = false;
    // Whether the thread switches seldom (and where the kernel is seen, has its stack copied
    // at every switch off a CPU), judged by the switches of the window since `windowStart`;
    // and whether the event of switches was armed so.
    bool switchesSeldom = false;
    bool armedForEverySwitch = false;
    std::chrono::steady_clock::time_point windowStart;
    uint64_t windowSwitchesOut = 0;
    bool lostInWindow = false;
    // The newest sample of each kind, as far as its stack was copied, whether the one of a
    // sleep is the one the last read that found one reported, and what a newer one is read
    // into to be compared with it.
    std::vector<unsigned char> asleepRecord;
    std::vector<unsigned char> runningRecord;
    bool asleepRecordReported = false;
    std::vector<unsigned char> compared;
};

}  // namespace kesh
