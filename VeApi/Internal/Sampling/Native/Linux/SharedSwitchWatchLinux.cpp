#include "VeApi/Internal/Sampling/Native/Linux/SharedSwitchWatchLinux.h"

#include <bit>
#include <cstddef>
#include <linux/capability.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kesh {

namespace {

// A page of records for each CPU, 256 switches, after its head page. Each look reads what
// came since the last, and the passes look at every watched thread: a CPU switches the
// watched threads some hundreds of times between two passes only where thousands of them
// wake every few milliseconds, and a full buffer costs a look at where each thread sleeps,
// not a stop.
constexpr size_t kDataPages = 1;

// A switch record of a watched thread: the header, then the process and thread it is of.
struct SwitchRecord {
    perf_event_header header;
    uint32_t pid;
    uint32_t tid;
};

}  // namespace

// A thread's watch: its event on each CPU, writing into that CPU's buffer, which it keeps open
// in `descriptors`, or which another object keeps (none here, and `endCheck` one of theirs).
class SharedBufferSwitchWatch final : public ThreadSwitchWatchLinux {
public:
    SharedBufferSwitchWatch(SharedSwitchWatchLinux& shared, uint32_t thread, std::vector<int> descriptors,
                            int endCheck)
        : watch(shared), tid(thread), records(shared.threads[thread]), fds(std::move(descriptors)),
          endCheckFD(endCheck) {}
    ~SharedBufferSwitchWatch() override {
        for (int fd : fds)
            close(fd);
        watch.threads.erase(tid);
    }
    SharedBufferSwitchWatch(SharedBufferSwitchWatch const&) = delete;
    SharedBufferSwitchWatch& operator=(SharedBufferSwitchWatch const&) = delete;

    uint64_t GetPosition() const override {
        watch.readRecords();
        return records.position;
    }

    std::optional<uint64_t> CountSleeps(uint64_t from, uint64_t to) const override {
        watch.readRecords();
        SharedSwitchWatchLinux::Thread const& thread = records;
        if (to < from || to > thread.position || thread.position - from > SharedSwitchWatchLinux::kSleepsHeld)
            return std::nullopt;
        // Bit i is of the record that took the position from position - i - 1.
        uint64_t const count = to - from;
        uint64_t const span = count == 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
        return std::popcount(thread.sleeps & (span << (thread.position - to)));
    }

    bool HasEnded() const override {
        // An event that writes into a buffer hangs up only once its thread has exited.
        pollfd check{endCheckFD, 0, 0};
        return poll(&check, 1, 0) == 1 && (check.revents & POLLHUP) != 0;
    }

    size_t GetNumDescriptors() const override { return fds.size(); }
    bool HasOwnBuffer() const override { return false; }

private:
    SharedSwitchWatchLinux& watch;
    uint32_t tid;
    // Its entry in the watch's map, which stays where it is while the map grows.
    SharedSwitchWatchLinux::Thread const& records;
    std::vector<int> fds;
    int endCheckFD;
};

std::unique_ptr<SharedSwitchWatchLinux> SharedSwitchWatchLinux::Create() {
    // Each buffer belongs to an event that records nothing, of this process's main thread.
    perf_event_attr attributes = SwitchRecordAttributes();
    attributes.context_switch = 0;
    std::unique_ptr<PerCPUBuffersLinux> buffers = PerCPUBuffersLinux::Create(attributes, kDataPages);
    if (!buffers)
        return nullptr;
    return std::unique_ptr<SharedSwitchWatchLinux>(new SharedSwitchWatchLinux(std::move(buffers)));
}

SharedSwitchWatchLinux::SharedSwitchWatchLinux(std::unique_ptr<PerCPUBuffersLinux> perCPU)
    : buffers(std::move(perCPU)) {
    readRecords = [this] {
        buffers->ReadRecords([this](PerCPUBuffersLinux::Record const& record) { TakeRecord(record); });
    };
}

SharedSwitchWatchLinux::SharedSwitchWatchLinux(std::function<void()> read) : readRecords(std::move(read)) {}

bool SharedSwitchWatchLinux::IsLockedMemoryLimited() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0)
        return true;
    return (data[CAP_TO_INDEX(CAP_IPC_LOCK)].effective & CAP_TO_MASK(CAP_IPC_LOCK)) == 0;
}

SharedSwitchWatchLinux::~SharedSwitchWatchLinux() = default;

std::unique_ptr<ThreadSwitchWatchLinux> SharedSwitchWatchLinux::Watch(uint64_t threadID) {
    perf_event_attr attributes = SwitchRecordAttributes();
    // Each record says which thread it is of.
    attributes.sample_type = PERF_SAMPLE_TID;
    attributes.sample_id_all = 1;
    std::optional<std::vector<int>> fds = buffers->OpenEvents(attributes, threadID);
    if (!fds)
        return nullptr;
    uint32_t const tid = static_cast<uint32_t>(threadID);
    // Records of a thread of that number watched before, still in the buffers, are taken in
    // as its own: they can only make it look as if it ran.
    threads[tid] = Thread{};
    int const endCheck = fds->front();
    return std::make_unique<SharedBufferSwitchWatch>(*this, tid, std::move(*fds), endCheck);
}

std::unique_ptr<ThreadSwitchWatchLinux> SharedSwitchWatchLinux::WatchRecorded(uint64_t threadID, int endCheck) {
    // Its records until now are taken in first: the watch counts its switches from its making.
    readRecords();
    uint32_t const tid = static_cast<uint32_t>(threadID);
    threads[tid] = Thread{};
    return std::make_unique<SharedBufferSwitchWatch>(*this, tid, std::vector<int>{}, endCheck);
}

void SharedSwitchWatchLinux::TakeRecord(PerCPUBuffersLinux::Record const& record) {
    if (record.header.type == PERF_RECORD_LOST) {
        // Any of the threads may have switched: each counts as having run, with none of its
        // sleeps before held.
        for (auto& [tid, thread] : threads) {
            thread.position += kSleepsHeld + 1;
            thread.sleeps = 0;
        }
        return;
    }
    // Events that sample too follow the thread with more than its number.
    if (record.header.type != PERF_RECORD_SWITCH || record.header.size < sizeof(SwitchRecord))
        return;
    uint32_t tid = 0;
    record.CopyOut(offsetof(SwitchRecord, tid), sizeof(tid), &tid);
    auto const found = threads.find(tid);
    if (found == threads.end())
        return;
    bool const sleep = (record.header.misc & PERF_RECORD_MISC_SWITCH_OUT) != 0 &&
                       (record.header.misc & PERF_RECORD_MISC_SWITCH_OUT_PREEMPT) == 0;
    ++found->second.position;
    found->second.sleeps = (found->second.sleeps << 1) | (sleep ? 1 : 0);
}

}  // namespace kesh
