#include "VeApi/Internal/Sampling/Native/Linux/SharedTimerSamplesLinux.h"

#include "VeApi/Internal/Sampling/Native/Linux/CallFrameWalkLinux.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kesh {

namespace {

// The pages of samples of each CPU, after its head page: four samples of an ordinary user's
// copy of the stack, three of the larger one. A CPU writes one a period of its time at most,
// a few between two passes; a pass held up longer finds the older ones, and the newer are
// dropped until it reads.
constexpr size_t kDataPages = 8;

// Where a sample's thread is: after its header and program counter, the process and the
// thread.
constexpr size_t kThreadOffset = sizeof(perf_event_header) + sizeof(uint64_t) + sizeof(uint32_t);

}  // namespace

SharedTimerSamplesLinux::SharedTimerSamplesLinux(perf_event_attr const& timers,
                                                 std::unique_ptr<PerCPUBuffersLinux> perCPU)
    : timerAttributes(timers), buffers(std::move(perCPU)), switches([this] { ReadSamples(); }) {}

std::unique_ptr<SharedTimerSamplesLinux> SharedTimerSamplesLinux::Create(uint32_t rateHz,
                                                                         ThreadSampleEventsLinux::Reach reach) {
    perf_event_attr timers =
        ThreadSampleEventsLinux::SampleAttributes(rateHz, ThreadSampleEventsLinux::GetFirstStackCopySize(reach), reach);
    timers.context_switch = 1;
    // Each buffer belongs to an event of this process's main thread that records nothing, on
    // the timers' clock, as the kernel asks of events that share a buffer.
    perf_event_attr owner = timers;
    owner.config = PERF_COUNT_SW_DUMMY;
    owner.sample_period = 0;
    owner.context_switch = 0;
    std::unique_ptr<PerCPUBuffersLinux> buffers = PerCPUBuffersLinux::Create(owner, kDataPages);
    if (!buffers)
        return nullptr;
    return std::unique_ptr<SharedTimerSamplesLinux>(new SharedTimerSamplesLinux(timers, std::move(buffers)));
}

size_t SharedTimerSamplesLinux::GetLockedPages() {
    return PerCPUBuffersLinux::GetLockedPages(kDataPages);
}

SharedTimerSamplesLinux::~SharedTimerSamplesLinux() = default;

std::unique_ptr<SharedTimerSamplesLinux::Timer> SharedTimerSamplesLinux::Sample(uint64_t threadID) {
    std::optional<std::vector<int>> fds = buffers->OpenEvents(timerAttributes, threadID);
    if (!fds)
        return nullptr;
    uint32_t const tid = static_cast<uint32_t>(threadID);
    // Samples of a thread of that number sampled before, still in the buffers, are of a thread
    // that has ended: they are taken in, and forgotten here.
    ReadSamples();
    threads[tid] = Newest{};
    return std::make_unique<Timer>(*this, tid, std::move(*fds));
}

void SharedTimerSamplesLinux::ReadSamples() {
    buffers->ReadRecords([this](PerCPUBuffersLinux::Record const& record) {
        if (record.header.type == PERF_RECORD_SWITCH || record.header.type == PERF_RECORD_LOST)
            return switches.TakeRecord(record);
        if (record.header.type != PERF_RECORD_SAMPLE || record.header.size < kThreadOffset + sizeof(uint32_t))
            return;
        uint32_t tid = 0;
        record.CopyOut(kThreadOffset, sizeof(tid), &tid);
        auto const found = threads.find(tid);
        if (found == threads.end())
            return;
        // As far as the kernel could copy the stack, whose length ends the record.
        uint64_t stackCopied = 0;
        record.CopyOut(record.header.size - sizeof(stackCopied), sizeof(stackCopied), &stackCopied);
        std::vector<unsigned char>& copy = found->second.record;
        copy.resize(ThreadSampleEventsLinux::CopiedLength(record.header.size, stackCopied));
        record.CopyOut(0, copy.size(), copy.data());
        found->second.taken = false;
    });
}

SharedTimerSamplesLinux::Timer::Timer(SharedTimerSamplesLinux& shared, uint32_t thread, std::vector<int> descriptors)
    : samples(shared), tid(thread), newest(shared.threads[thread]), fds(std::move(descriptors)) {}

SharedTimerSamplesLinux::Timer::~Timer() {
    for (int fd : fds)
        close(fd);
    samples.threads.erase(tid);
}

std::unique_ptr<ThreadSwitchWatchLinux> SharedTimerSamplesLinux::Timer::Watch() {
    return samples.switches.WatchRecorded(tid, fds.front());
}

bool SharedTimerSamplesLinux::Timer::TakeNewest(StackSnapshotLinux& snapshot) {
    if (newest.taken)
        return false;
    newest.taken = true;
    return ThreadSampleEventsLinux::ParseSample(newest.record, snapshot);
}

}  // namespace kesh
