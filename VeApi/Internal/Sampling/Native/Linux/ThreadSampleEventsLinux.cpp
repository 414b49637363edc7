#include "VeApi/Internal/Sampling/Native/Linux/ThreadSampleEventsLinux.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/perf_event.h>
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

constexpr uint64_t kSampleType =
    PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_REGS_USER | PERF_SAMPLE_STACK_USER;

// A record of a sample: header, ip, pid and tid, time, the registers' ABI and values, the
// stack's size; then the copy of the stack and the length the kernel could copy.
constexpr size_t kSampleHeadSize = sizeof(perf_event_header) + 4 * sizeof(uint64_t) +
                                   ThreadStopLinux::kNumRegisters * sizeof(uint64_t) + sizeof(uint64_t);
constexpr size_t kMaxSampleSize = kSampleHeadSize + ThreadSampleEventsLinux::kStackCopySize + sizeof(uint64_t);

// A read that finds the kernel writing over the record it copied starts again from the new
// newest record, this often at most; the read then tells nothing.
constexpr int kMaxReadAttempts = 4;

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The buffer after its head page: a power of two pages that holds two whole samples.
size_t DataSize() {
    size_t size = PageSize();
    while (size < 2 * kMaxSampleSize)
        size *= 2;
    return size;
}

size_t MappingSize() {
    return PageSize() + DataSize();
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

std::unique_ptr<ThreadSampleEventsLinux> ThreadSampleEventsLinux::Create(uint64_t threadID, uint32_t rateHz) {
    perf_event_attr timer{};
    timer.size = sizeof(timer);
    timer.type = PERF_TYPE_SOFTWARE;
    timer.config = PERF_COUNT_SW_CPU_CLOCK;
    timer.sample_period = std::max<uint64_t>(1'000'000'000 / std::max(rateHz, 1u), 1);
    timer.sample_type = kSampleType;
    timer.sample_regs_user = kRegisterMask;
    timer.sample_stack_user = kStackCopySize;
    timer.mmap = 1;
    timer.mmap2 = 1;
    timer.write_backward = 1;
    timer.exclude_hv = 1;
    // The kernel side is not excluded: the switch is taken there, and a timer that fires
    // while the thread is in a system call records its user registers all the same.
    perf_event_attr switches = timer;
    switches.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
    switches.sample_period = 1;
    switches.mmap = 0;
    switches.mmap2 = 0;

    int const timerFD = OpenEvent(timer, threadID);
    if (timerFD < 0)
        return nullptr;
    int const switchFD = OpenEvent(switches, threadID);
    if (switchFD < 0) {
        CloseKeepingError(timerFD);
        return nullptr;
    }
    // Read-only: the kernel then writes over the oldest records instead of waiting for us.
    void* const pages = mmap(nullptr, MappingSize(), PROT_READ, MAP_SHARED, timerFD, 0);
    if (pages == MAP_FAILED || ioctl(switchFD, PERF_EVENT_IOC_SET_OUTPUT, timerFD) != 0) {
        int const error = errno;
        if (pages != MAP_FAILED)
            munmap(pages, MappingSize());
        close(switchFD);
        close(timerFD);
        errno = error;
        return nullptr;
    }
    return std::unique_ptr<ThreadSampleEventsLinux>(new ThreadSampleEventsLinux(timerFD, switchFD, pages));
}

ThreadSampleEventsLinux::ThreadSampleEventsLinux(int timer, int switches, void* mapping)
    : timerFD(timer), switchFD(switches), pages(mapping) {
    record.reserve(kMaxSampleSize);
}

ThreadSampleEventsLinux::~ThreadSampleEventsLinux() {
    munmap(pages, MappingSize());
    close(switchFD);
    close(timerFD);
}

void ThreadSampleEventsLinux::CopyOut(uint64_t position, size_t length, unsigned char* to) const {
    size_t const size = DataSize();
    auto const* data = static_cast<unsigned char const*>(pages) + PageSize();
    size_t const offset = static_cast<size_t>(position % size);
    size_t const first = std::min(length, size - offset);
    std::memcpy(to, data + offset, first);
    std::memcpy(to + first, data, length - first);
}

ThreadSampleEventsLinux::Reading ThreadSampleEventsLinux::ReadNewest(StackSnapshotLinux& snapshot) {
    auto const* page = static_cast<perf_event_mmap_page const*>(pages);
    uint64_t const size = DataSize();
    Reading reading;
    for (int attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
        // Written backwards: the head is where the newest record starts, and it moves down
        // by each record written; the records since the last read lie from it up to there.
        uint64_t const head = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
        if (head == lastHead)
            return reading;
        // Beyond the size the oldest records are gone.
        uint64_t const span = std::min<uint64_t>(lastHead - head, size);
        bool found = false;
        uint64_t foundEnd = 0;
        for (uint64_t offset = 0; offset + sizeof(perf_event_header) <= span;) {
            perf_event_header header{};
            CopyOut(head + offset, sizeof(header), reinterpret_cast<unsigned char*>(&header));
            if (header.size < sizeof(header) || header.size % 8 != 0 || offset + header.size > span)
                break;
            if (header.type == PERF_RECORD_SAMPLE && !found && header.size <= kMaxSampleSize &&
                header.size >= kSampleHeadSize + sizeof(uint64_t)) {
                // Only as much of the stack as the kernel could copy, whose length ends the
                // record: the less is copied, the less the kernel may write meanwhile.
                uint64_t copied = 0;
                CopyOut(head + offset + header.size - sizeof(copied), sizeof(copied),
                        reinterpret_cast<unsigned char*>(&copied));
                uint64_t const wanted = kSampleHeadSize + std::min<uint64_t>(copied, header.size);
                size_t const length = static_cast<size_t>(std::min<uint64_t>(header.size - sizeof(copied), wanted));
                record.resize(length);
                CopyOut(head + offset, length, record.data());
                found = true;
                foundEnd = offset + header.size;
            } else if (header.type == PERF_RECORD_MMAP || header.type == PERF_RECORD_MMAP2) {
                reading.mappedCode = true;
            }
            offset += header.size;
        }
        // The kernel moves the head once a record is whole, and may meanwhile be writing
        // the next one below it: the copy holds when neither reached it.
        std::atomic_thread_fence(std::memory_order_acquire);
        uint64_t const written = head - __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
        if (found && foundEnd + written + kMaxSampleSize > size)
            continue;
        reading.lost = lastHead - head > span;
        lastHead = head;
        reading.sampled = found && ParseSample(snapshot);
        return reading;
    }
    reading.unsettled = true;
    return reading;
}

bool ThreadSampleEventsLinux::HasEnded() const {
    // With its buffer mapped, an event hangs up only once its thread has exited.
    pollfd check{timerFD, 0, 0};
    return poll(&check, 1, 0) == 1 && (check.revents & POLLHUP) != 0;
}

bool ThreadSampleEventsLinux::ParseSample(StackSnapshotLinux& snapshot) const {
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
    uint64_t abi = 0;
    if (!take(ip) || !take(ids) || !take(time) || !take(abi) || abi != PERF_SAMPLE_REGS_ABI_64)
        return false;  // no user registers (a kernel thread), or those of a 32-bit program
    ThreadStopLinux::Registers registers;
    for (size_t index : kCallFrameIndex) {
        if (!take(registers.values[index]))
            return false;
    }
    uint64_t stackSize = 0;
    if (!take(stackSize))
        return false;
    // The copy was cut to the length the kernel could copy.
    snapshot.registers = registers;
    snapshot.base = registers.GetStackPointer();
    size_t const length = static_cast<size_t>(std::min<uint64_t>(stackSize, record.size() - offset));
    snapshot.bytes = {record.data() + offset, length};
    return true;
}

}  // namespace kesh
