#include "VeApi/Internal/Sampling/Native/Linux/ThreadSampleEventsLinux.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <linux/perf_event.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kesh {

namespace {

// The user registers each record carries, in the kernel's numbering for x86_64 (ax, bx, cx,
// dx, si, di, bp, sp, ip, then r8 to r15 from 16 on); they come in that order.
constexpr uint64_t kRegisterMask = 0x1FF | (uint64_t(0xFF) << 16);
// Where each of them goes among the call-frame registers (ThreadStopLinux::Registers).
constexpr size_t kCallFrameIndex[ThreadStopLinux::kNumRegisters] = {0, 3, 2, 1, 4, 5, 6, 7, 16,
                                                                      8, 9, 10, 11, 12, 13, 14, 15};

constexpr uint64_t kSampleType = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ID |
                                  PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER;

// A record of a sample: header, ip, pid and tid, time, the event's identifier, the
// registers' ABI and values, the stack's size; then the copy of the stack and the length the
// kernel could copy.
constexpr size_t kSampleTimeOffset = sizeof(perf_event_header) + 2 * sizeof(uint64_t);
constexpr size_t kSampleIDOffset = kSampleTimeOffset + sizeof(uint64_t);
// Every other record ends with the thread's identifiers, the time and the event's identifier.
constexpr size_t kTimeFromRecordEnd = 2 * sizeof(uint64_t);
constexpr size_t kSampleHeadSize = kSampleIDOffset + 2 * sizeof(uint64_t) +
                                   ThreadStopLinux::kNumRegisters * sizeof(uint64_t) + sizeof(uint64_t);
static_assert(2 * (kSampleHeadSize + ThreadSampleEventsLinux::kUserSpaceStackCopySize + sizeof(uint64_t)) + 1024 <=
                  16 * 1024,
              "two records of the first copy for the user space and some switches between them fit 16 KB");

// A read that finds the kernel writing over the record it copied starts again from the new
// newest record, this often at most; the read then tells nothing.
constexpr int kMaxReadAttempts = 4;

// Switches are judged (kMaxSeldomSwitchesPerSecond) over windows of at least this length;
// a thread that switches more often within a window goes back to one copy between two reads
// at once.
constexpr std::chrono::milliseconds kSwitchWindow{100};

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The buffer after its head page: a power of two pages that holds four whole samples, so
// that a read the sampling thread is held up in (a busy machine) seldom finds the newest
// written over, or more (kLateReadSamplesPerKHz); two where that takes more than this.
constexpr size_t kMaxDataSize = 256 * 1024;

// Where the kernel is seen, it also holds the samples of the timer of about 2 ms of the
// thread's CPU time: a pass that came that late reads the records of its tick.
constexpr uint32_t kLateReadSamplesPerKHz = 2;

size_t DataSizeFor(size_t maxSampleSize, ThreadSampleEventsLinux::Reach reach, uint32_t rateHz) {
    size_t size = PageSize();
    bool const roomy = reach == ThreadSampleEventsLinux::Reach::KernelToo;
    size_t const samples = std::max<size_t>(4, kLateReadSamplesPerKHz * rateHz / 1000);
    while (size < 2 * maxSampleSize || (roomy && size < samples * maxSampleSize && 2 * size <= kMaxDataSize))
        size *= 2;
    return size;
}

size_t MaxSampleSizeFor(uint32_t stackCopySize) {
    return kSampleHeadSize + stackCopySize + sizeof(uint64_t);
}

size_t MappingSizeFor(uint32_t stackCopySize, ThreadSampleEventsLinux::Reach reach, uint32_t rateHz) {
    return PageSize() + DataSizeFor(MaxSampleSizeFor(stackCopySize), reach, rateHz);
}

int OpenEvent(perf_event_attr& attributes, uint64_t threadID) {
    return static_cast<int>(
        syscall(SYS_perf_event_open, &attributes, static_cast<pid_t>(threadID), -1, -1, PERF_FLAG_FD_CLOEXEC));
}

// Closes what was opened before a failure, keeping the failure's errno.
void CloseKeepingError(int fd) {
    int const error = errno;
    close(fd);
    errno = error;
}

}  // namespace

std::unique_ptr<ThreadSampleEventsLinux> ThreadSampleEventsLinux::Create(uint64_t threadID, uint32_t rateHz,
                                                                         uint32_t stackCopySize, Reach reach,
                                                                         bool* lockedMemoryRanOut,
                                                                         bool roomForLateReads) {
    if (lockedMemoryRanOut != nullptr)
        *lockedMemoryRanOut = false;
    stackCopySize = std::min(stackCopySize, kMaxStackCopySize) & ~7u;
    perf_event_attr timer = SampleAttributes(rateHz, stackCopySize, reach);
    timer.mmap = 1;
    timer.mmap2 = 1;
    timer.write_backward = 1;
    // Every switch of the thread onto a CPU and off it, as a record of a few bytes: where the
    // thread is at any moment, running or not.
    timer.context_switch = 1;
    perf_event_attr switches = timer;
    switches.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
    switches.sample_period = 1;
    switches.mmap = 0;
    switches.mmap2 = 0;
    switches.context_switch = 0;
    // Armed for one switch off a CPU at a time (see Arm).
    switches.disabled = 1;

    int const timerFD = OpenEvent(timer, threadID);
    if (timerFD < 0)
        return nullptr;
    int switchFD = -1;
    if (reach == Reach::KernelToo && (switchFD = OpenEvent(switches, threadID)) < 0) {
        CloseKeepingError(timerFD);
        return nullptr;
    }
    // Read-only: the kernel then writes over the oldest records instead of waiting for us.
    uint32_t const lateReadsRateHz = roomForLateReads ? rateHz : 0;
    size_t const mappingSize = MappingSizeFor(stackCopySize, reach, lateReadsRateHz);
    void* const pages = mmap(nullptr, mappingSize, PROT_READ, MAP_SHARED, timerFD, 0);
    uint64_t timerID = 0;
    if (pages == MAP_FAILED || ioctl(timerFD, PERF_EVENT_IOC_ID, &timerID) != 0 ||
        (switchFD >= 0 && (ioctl(switchFD, PERF_EVENT_IOC_SET_OUTPUT, timerFD) != 0 ||
                           ioctl(switchFD, PERF_EVENT_IOC_REFRESH, 1) != 0))) {
        int const error = errno;
        // The events are allowed, or they wouldn't be open: the mapping is refused only for
        // want of locked memory.
        if (pages == MAP_FAILED && error == EPERM && lockedMemoryRanOut != nullptr)
            *lockedMemoryRanOut = true;
        if (pages != MAP_FAILED)
            munmap(pages, mappingSize);
        if (switchFD >= 0)
            close(switchFD);
        close(timerFD);
        errno = error;
        return nullptr;
    }
    return std::unique_ptr<ThreadSampleEventsLinux>(
        new ThreadSampleEventsLinux(timerFD, switchFD, pages, stackCopySize, reach, lateReadsRateHz, timerID));
}

perf_event_attr ThreadSampleEventsLinux::SampleAttributes(uint32_t rateHz, uint32_t stackCopySize, Reach reach) {
    perf_event_attr timer{};
    timer.size = sizeof(timer);
    timer.type = PERF_TYPE_SOFTWARE;
    timer.config = PERF_COUNT_SW_CPU_CLOCK;
    timer.sample_period = std::max<uint64_t>(1'000'000'000 / std::max(rateHz, 1u), 1);
    timer.sample_type = kSampleType;
    timer.sample_regs_user = kRegisterMask;
    timer.sample_stack_user = std::min(stackCopySize, kMaxStackCopySize) & ~7u;
    timer.exclude_hv = 1;
    // Each record with its time on the monotonic clock, which a pass that runs late reads
    // the records of its tick by.
    timer.sample_id_all = 1;
    timer.use_clockid = 1;
    timer.clockid = CLOCK_MONOTONIC;
    // The kernel side is not excluded where it may be seen: the switch is taken there, and a
    // timer that fires while the thread is in a system call records its user registers all
    // the same. An ordinary user's events count in user space alone, which rules the event
    // of switches out: it would never fire. The records of switches come all the same.
    if (reach == Reach::UserSpace)
        timer.exclude_kernel = 1;
    return timer;
}

size_t ThreadSampleEventsLinux::CopiedLength(size_t size, uint64_t stackCopied) {
    // Only as much of the stack as the kernel could copy, whose length ends the record: the
    // less is copied, the less the kernel may write meanwhile.
    uint64_t const wanted = kSampleHeadSize + std::min<uint64_t>(stackCopied, size);
    return static_cast<size_t>(std::min<uint64_t>(size - sizeof(stackCopied), wanted));
}

ThreadSampleEventsLinux::ThreadSampleEventsLinux(int timer, int switches, void* mapping, uint32_t stackCopy,
                                                 Reach eventsReach, uint32_t lateReadsRate, uint64_t timerEventID)
    : timerFD(timer),
      switchFD(switches),
      pages(mapping),
      stackCopySize(stackCopy),
      reach(eventsReach),
      lateReadsRateHz(lateReadsRate),
      timerID(timerEventID),
      windowStart(std::chrono::steady_clock::now()) {
    asleepRecord.reserve(GetMaxSampleSize());
    runningRecord.reserve(GetMaxSampleSize());
}

ThreadSampleEventsLinux::~ThreadSampleEventsLinux() {
    munmap(pages, MappingSizeFor(stackCopySize, reach, lateReadsRateHz));
    if (switchFD >= 0)
        close(switchFD);
    close(timerFD);
}

size_t ThreadSampleEventsLinux::GetMaxSampleSize() const {
    return MaxSampleSizeFor(stackCopySize);
}

size_t ThreadSampleEventsLinux::GetDataSize() const {
    return DataSizeFor(GetMaxSampleSize(), reach, lateReadsRateHz);
}

void ThreadSampleEventsLinux::CopyOut(uint64_t position, size_t length, unsigned char* to) const {
    size_t const size = GetDataSize();
    auto const* data = static_cast<unsigned char const*>(pages) + PageSize();
    size_t const offset = static_cast<size_t>(position % size);
    size_t const first = std::min(length, size - offset);
    std::memcpy(to, data + offset, first);
    std::memcpy(to + first, data, length - first);
}

uint64_t ThreadSampleEventsLinux::GetBytesRecorded() const {
    // The head starts at 0 and moves down by each record written.
    return 0 - __atomic_load_n(&static_cast<perf_event_mmap_page const*>(pages)->data_head, __ATOMIC_ACQUIRE);
}

bool ThreadSampleEventsLinux::HoldsReportedSleep(uint64_t position, size_t size, size_t bytesWalked) {
    if (!asleepRecordReported)
        return false;
    size_t const length = CopiedLengthAt(position, size);
    if (length != asleepRecord.size())
        return false;
    // All but its time.
    constexpr size_t kAfterTime = kSampleTimeOffset + sizeof(uint64_t);
    size_t const compare = std::min(length, kSampleHeadSize + bytesWalked);
    compared.resize(compare);
    CopyOut(position, compare, compared.data());
    return std::memcmp(compared.data(), asleepRecord.data(), kSampleTimeOffset) == 0 &&
           std::memcmp(compared.data() + kAfterTime, asleepRecord.data() + kAfterTime, compare - kAfterTime) == 0;
}

size_t ThreadSampleEventsLinux::CopiedLengthAt(uint64_t position, size_t size) const {
    uint64_t copied = 0;
    CopyOut(position + size - sizeof(copied), sizeof(copied), reinterpret_cast<unsigned char*>(&copied));
    return CopiedLength(size, copied);
}

void ThreadSampleEventsLinux::CopySample(uint64_t position, size_t size, std::vector<unsigned char>& to) const {
    to.resize(CopiedLengthAt(position, size));
    CopyOut(position, to.size(), to.data());
}

ThreadSampleEventsLinux::Reading ThreadSampleEventsLinux::ReadNewest(StackSnapshotLinux& asleep,
                                                                     StackSnapshotLinux& running, uint64_t asOf,
                                                                     std::optional<size_t> asleepBytesWalked) {
    auto const* page = static_cast<perf_event_mmap_page const*>(pages);
    uint64_t const size = GetDataSize();
    size_t const maxSampleSize = GetMaxSampleSize();
    Reading reading;
    reading.onCPU = onCPU;
    reading.lastSleepUnrecorded = !lastSleepRecorded;
    for (int attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
        // Written backwards: the head is where the newest record starts, and it moves down
        // by each record written; the records since the last read lie from it up to there.
        uint64_t const head = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
        if (head == lastHead)
            return reading;
        // Beyond the size the oldest records are gone.
        uint64_t const span = std::min<uint64_t>(lastHead - head, size);
        bool foundAsleep = false;
        bool foundRunning = false;
        // As the newest record that tells tells: a switch, or a sample of the timer, which
        // comes only while the thread runs (the records of switches may have been written
        // over by later samples).
        std::optional<bool> runsNow;
        bool switchedOut = false;
        // Whether the newest record that tells is of the thread taken off a CPU for another
        // thread's turn.
        bool preemptedLast = false;
        // Whether the record just newer than the one looked at tells of a switch off a CPU,
        // and of which kind: the sample of a switch comes right before it.
        bool afterSwitchOut = false;
        bool afterPreemption = false;
        // Whether the thread was put on a CPU after its newest sample of a sleep, or at all.
        bool switchedInSinceAsleep = false;
        bool switchedIn = false;
        // How often it was switched off a CPU, and whether the event of switches copied its
        // stack at the newest of these switches (it didn't if it was disarmed).
        uint64_t switchesOut = 0;
        std::optional<bool> newestOutSampled;
        uint64_t asleepEnd = 0;
        uint64_t runningEnd = 0;
        // Whether the newest sample of a sleep holds what the one reported last did, and where
        // it lies.
        bool asleepKept = false;
        uint64_t asleepOffset = 0;
        size_t asleepSize = 0;
        // The records up to `asOf`: those after it are left to the next read.
        AsOfStart const start = FindAsOfStart(head, span, asOf);
        for (uint64_t offset = start.offset; offset + sizeof(perf_event_header) <= span;) {
            perf_event_header header{};
            CopyOut(head + offset, sizeof(header), reinterpret_cast<unsigned char*>(&header));
            if (header.size < sizeof(header) || header.size % 8 != 0 || offset + header.size > span)
                break;
            bool const out = (header.misc & PERF_RECORD_MISC_SWITCH_OUT) != 0;
            bool const preempted = (header.misc & PERF_RECORD_MISC_SWITCH_OUT_PREEMPT) != 0;
            bool sampledSwitch = false;
            if (header.type == PERF_RECORD_SAMPLE && header.size <= maxSampleSize &&
                header.size >= kSampleHeadSize + sizeof(uint64_t)) {
                uint64_t id = 0;
                CopyOut(head + offset + kSampleIDOffset, sizeof(id), reinterpret_cast<unsigned char*>(&id));
                // The timer's samples show where the thread runs, in proportion to the time it
                // runs there; those of a switch where it went to sleep. A switch for another
                // thread's turn comes where the kernel looks for one, mostly on the way back
                // from a system call: its sample shows neither.
                bool const timed = id == timerID;
                // The sample of the newest switch of all, when it was taken off a CPU for
                // another thread's turn, shows where it waits to run on: a sample of the timer
                // shows where it ran before, which it may have left since (for a system call
                // of its sleep, say).
                bool const ran = timed || (afterSwitchOut && afterPreemption && preemptedLast);
                sampledSwitch = !timed;
                if (!runsNow && ran)
                    runsNow = true;
                bool& found = ran ? foundRunning : foundAsleep;
                if (!found && (ran || !(afterSwitchOut && afterPreemption))) {
                    if (!ran) {
                        asleepKept = asleepBytesWalked &&
                                     HoldsReportedSleep(head + offset, header.size, *asleepBytesWalked);
                        asleepRecordReported &= asleepKept;
                        asleepOffset = offset;
                        asleepSize = header.size;
                    }
                    if (ran || !asleepKept)
                        CopySample(head + offset, header.size, ran ? runningRecord : asleepRecord);
                    found = true;
                    (ran ? runningEnd : asleepEnd) = offset + header.size;
                }
            } else if (header.type == PERF_RECORD_SWITCH) {
                // Taken off the CPU for another thread's turn, it still runs as far as its
                // program goes.
                if (!runsNow) {
                    runsNow = !out || preempted;
                    preemptedLast = out && preempted;
                }
                switchedOut |= out;
                switchesOut += out ? 1 : 0;
                switchedIn |= !out;
                switchedInSinceAsleep |= !out && !foundAsleep;
            } else if (header.type == PERF_RECORD_MMAP || header.type == PERF_RECORD_MMAP2) {
                reading.mappedCode = true;
            }
            if (afterSwitchOut && !newestOutSampled)
                newestOutSampled = sampledSwitch;
            afterSwitchOut = header.type == PERF_RECORD_SWITCH && out;
            afterPreemption = preempted;
            offset += header.size;
        }
        // Code mapped meanwhile, or records of it that may have been lost, may change the
        // walk of the same stack: the sample is copied after all.
        if (asleepKept && (reading.mappedCode || lastHead - head > span)) {
            CopySample(head + asleepOffset, asleepSize, asleepRecord);
            asleepKept = false;
            asleepRecordReported = false;
        }
        // The kernel moves the head once a record is whole, and may meanwhile be writing
        // the next one below it: a copy holds when neither reached it. Unless the newer copy
        // holds, the read starts again; an older one that doesn't is let go (a thread that
        // runs on writes over the sample of its last sleep before long).
        std::atomic_thread_fence(std::memory_order_acquire);
        uint64_t const written = head - __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
        auto const holds = [&](uint64_t end) { return end + written + maxSampleSize <= size; };
        bool const asleepIsNewer = foundAsleep && (!foundRunning || asleepEnd < runningEnd);
        if ((asleepIsNewer && !holds(asleepEnd)) || (foundRunning && !asleepIsNewer && !holds(runningEnd)))
            continue;
        foundAsleep &= holds(asleepEnd);
        foundRunning &= holds(runningEnd);
        if (start.offset >= span) {
            // Every record came after `asOf`: as of then, nothing new.
            if (switchFD >= 0)
                ArmForSwitches(false, false, start.runsLater.value_or(onCPU));
            return reading;
        }
        reading.lost = lastHead - head > span;
        reading.newRecords = true;
        uint64_t const bytesWritten = lastHead - (head + start.offset);
        lastHead = head + start.offset;
        if (foundAsleep && !switchedInSinceAsleep)
            lastSleepRecorded = true;
        else if (switchedIn)
            lastSleepRecorded = false;
        reading.lastSleepUnrecorded = !lastSleepRecorded;
        if (runsNow)
            onCPU = *runsNow;
        reading.onCPU = onCPU;
        reading.sampledAsleep = foundAsleep && !asleepKept && ParseSample(asleepRecord, asleep);
        reading.asleepAsBefore = foundAsleep && asleepKept;
        asleepRecordReported |= reading.sampledAsleep;
        reading.sampledRunning = foundRunning && ParseSample(runningRecord, running);
        JudgeSwitches(switchesOut, reading.lost, bytesWritten);
        reading.switchesSeldom = switchesSeldom;
        if (switchFD >= 0)
            ArmForSwitches(switchedOut, newestOutSampled == std::optional<bool>(false),
                           start.runsLater.value_or(onCPU));
        return reading;
    }
    reading.unsettled = true;
    return reading;
}

ThreadSampleEventsLinux::AsOfStart ThreadSampleEventsLinux::FindAsOfStart(uint64_t head, uint64_t span,
                                                                           uint64_t asOf) const {
    AsOfStart start;
    if (asOf == UINT64_MAX)
        return start;
    bool laterSwitchedOut = false;
    // The oldest sample a read can copy before the kernel, writing on, reaches it: one that
    // starts a sample's length or more short of where the kernel writes next, at
    // `lastHeldOffset` at most. Records of then that lie beyond it can't be copied whole while
    // the thread runs on: the oldest that can tell the most of then.
    uint64_t const lastHeldOffset = GetDataSize() - 2 * GetMaxSampleSize();
    uint64_t oldestHeld = 0;
    for (uint64_t offset = 0; offset + sizeof(perf_event_header) <= span;) {
        perf_event_header header{};
        CopyOut(head + offset, sizeof(header), reinterpret_cast<unsigned char*>(&header));
        if (header.size < sizeof(header) || header.size % 8 != 0 || offset + header.size > span)
            break;
        bool const sample = header.type == PERF_RECORD_SAMPLE;
        uint64_t time = 0;
        if (header.size >= (sample ? kSampleIDOffset : sizeof(header) + kTimeFromRecordEnd))
            CopyOut(head + offset + (sample ? kSampleTimeOffset : header.size - kTimeFromRecordEnd), sizeof(time),
                    reinterpret_cast<unsigned char*>(&time));
        // The sample of a switch off a CPU goes with the switch's record, just newer.
        uint64_t id = timerID;
        if (sample && laterSwitchedOut && header.size >= kSampleIDOffset + sizeof(id))
            CopyOut(head + offset + kSampleIDOffset, sizeof(id), reinterpret_cast<unsigned char*>(&id));
        if (time <= asOf && id == timerID) {
            start.offset = offset <= lastHeldOffset ? offset : oldestHeld;
            return start;
        }
        bool const out = (header.misc & PERF_RECORD_MISC_SWITCH_OUT) != 0;
        if (header.type == PERF_RECORD_SWITCH && !start.runsLater)
            start.runsLater = !out || (header.misc & PERF_RECORD_MISC_SWITCH_OUT_PREEMPT) != 0;
        laterSwitchedOut = header.type == PERF_RECORD_SWITCH && out;
        if (sample && offset <= lastHeldOffset)
            oldestHeld = offset;
        offset += header.size;
    }
    // Those up to `asOf` were written over: the pass came later than the buffer holds the
    // thread's records.
    if (lastHead - head > span)
        start.offset = oldestHeld;
    else
        start.offset = span;
    return start;
}

void ThreadSampleEventsLinux::PrefetchHead() const {
    __builtin_prefetch(&static_cast<perf_event_mmap_page const*>(pages)->data_head);
}

bool ThreadSampleEventsLinux::HasEnded() const {
    // With its buffer mapped, an event hangs up only once its thread has exited.
    pollfd check{timerFD, 0, 0};
    return poll(&check, 1, 0) == 1 && (check.revents & POLLHUP) != 0;
}

void ThreadSampleEventsLinux::JudgeSwitches(uint64_t switchesOut, bool lost, uint64_t bytesWritten) {
    auto const now = std::chrono::steady_clock::now();
    auto const elapsed = now - windowStart;
    // Records written over were many: of a thread whose every switch copies its stack, a few
    // whole records (and the read came late, or it switches often: the bytes tell); else
    // thousands of the few bytes of a switch.
    if (lost && switchesSeldom)
        windowSwitchesOut += std::max<uint64_t>(switchesOut, bytesWritten / GetMaxSampleSize());
    else
        windowSwitchesOut += switchesOut;
    lostInWindow |= lost && !switchesSeldom;
    double const seconds = std::chrono::duration<double>(std::max<std::chrono::steady_clock::duration>(
                                                             elapsed, kSwitchWindow)).count();
    bool const often = lostInWindow || static_cast<double>(windowSwitchesOut) > kMaxSeldomSwitchesPerSecond * seconds;
    if (often)
        switchesSeldom = false;
    else if (elapsed >= kSwitchWindow)
        switchesSeldom = true;
    if (often || elapsed >= kSwitchWindow) {
        windowStart = now;
        windowSwitchesOut = 0;
        lostInWindow = false;
    }
}

void ThreadSampleEventsLinux::ArmForSwitches(bool switchedOut, bool newestOutUnsampled, bool onCPUNow) {
    // The switch off a CPU that the event recorded disarmed it. It is armed again while the
    // thread is off a CPU: arming it on one would interrupt the thread's CPU.
    disarmed |= switchedOut;
    if (!switchesSeldom && armedForEverySwitch) {
        // Back to one more record, after which the kernel disarms it: an event enabled for
        // every switch stays so while the thread runs, and takes the count without an
        // interruption.
        ioctl(switchFD, PERF_EVENT_IOC_REFRESH, 1);
        armedForEverySwitch = false;
        disarmed = false;
    }
    if (onCPUNow)
        return;
    if (switchesSeldom) {
        // Enabled without a count of records left, it writes one at every switch. Enabling
        // keeps a count it still had (it was armed for more than one record): a switch
        // without a record shows that it ran out.
        if ((disarmed && !armedForEverySwitch) || newestOutUnsampled) {
            ioctl(switchFD, PERF_EVENT_IOC_ENABLE, 0);
            armedForEverySwitch = true;
        }
        disarmed = false;
    } else if (disarmed) {
        // Adds one to the records it may write before the kernel disarms it again. A switch
        // seen whose record the event didn't write (it was disarmed, or the thread was switched
        // while it was being armed) arms it for one more; it takes as many records to disarm.
        ioctl(switchFD, PERF_EVENT_IOC_REFRESH, 1);
        disarmed = false;
    }
}

bool ThreadSampleEventsLinux::ParseSample(std::vector<unsigned char> const& record, StackSnapshotLinux& snapshot) {
    size_t offset = sizeof(perf_event_header);
    auto const take = [&](uint64_t& value) {
        if (record.size() - offset < sizeof(value))
            return false;
        std::memcpy(&value, record.data() + offset, sizeof(value));
        offset += sizeof(value);
        return true;
    };
    uint64_t ip = 0;
    uint64_t ids = 0;
    uint64_t time = 0;
    uint64_t id = 0;
    uint64_t abi = 0;
    if (!take(ip) || !take(ids) || !take(time) || !take(id) || !take(abi) || abi != PERF_SAMPLE_REGS_ABI_64)
        return false;  // no user registers (a kernel thread), or those of a 32-bit program
    ThreadStopLinux::Registers registers;
    for (size_t index : kCallFrameIndex) {
        if (!take(registers.values[index]))
            return false;
    }
    uint64_t stackSize = 0;
    if (!take(stackSize))
        return false;
    // The copy was cut to the length the kernel could copy, which ends the record. It ends
    // where it was asked to, or at a page the kernel couldn't read without waiting for it to
    // be brought in (the rest of a large frame the thread hasn't touched yet); either may lie
    // inside the stack.
    snapshot.registers = registers;
    snapshot.base = registers.GetStackPointer();
    size_t const length = static_cast<size_t>(std::min<uint64_t>(stackSize, record.size() - offset));
    snapshot.bytes = {record.data() + offset, length};
    snapshot.mayEndInsideStack = length > 0;
    return true;
}

}  // namespace kesh
