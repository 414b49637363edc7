#pragma once

#include "VeApi/Internal/Sampling/Native/Linux/PerCPUBuffersLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/SharedSwitchWatchLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ThreadSampleEventsLinux.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kesh {

struct StackSnapshotLinux;

// The kernel's samples of the timer of any number of threads of another process, in one
// buffer for each CPU, which the timers of all of them write into: where a thread's own
// buffer can't be had (an ordinary user's locked memory holds some hundreds), the kernel
// still shows where it runs, without a stop. A CPU writes its samples at the sampling rate at
// most, however many threads run on it, so the buffers hold a few passes' worth at any
// number of threads. This locks the buffers' pages, taken when it is made, and costs one
// descriptor a CPU for each thread it samples. Each read takes in what the buffers got since
// the last and keeps the newest sample of each thread; a buffer that had no room keeps the
// older ones it holds, and the thread's newest is then one of those. The timers record their
// threads' switches too, so that a timer watches its thread for no descriptor more, as a
// SharedSwitchWatchLinux would for as many again. Only where every CPU the machine has is
// online (PerCPUBuffersLinux). The timers and their watches must end before it does; one
// thread at a time.
class SharedTimerSamplesLinux {
public:
    class Timer;

    // Empty when the kernel won't open the buffers: perf events are not allowed (or not as far
    // as `reach`), a CPU is offline, or no descriptor or locked memory is left (errno tells).
    static std::unique_ptr<SharedTimerSamplesLinux> Create(uint32_t rateHz, ThreadSampleEventsLinux::Reach reach);
    ~SharedTimerSamplesLinux();
    SharedTimerSamplesLinux(SharedTimerSamplesLinux const&) = delete;
    SharedTimerSamplesLinux& operator=(SharedTimerSamplesLinux const&) = delete;

    // Empty when the kernel won't sample the thread: it has ended, or no descriptor is left
    // (errno tells).
    std::unique_ptr<Timer> Sample(uint64_t threadID);
    // Takes in the samples the buffers got since the last read.
    void ReadSamples();
    // The descriptors a timer keeps open, and those the buffers keep.
    size_t GetDescriptorsPerTimer() const { return buffers->GetNumBuffers(); }
    size_t GetNumDescriptors() const { return buffers->GetNumBuffers(); }
    // The pages of locked memory the buffers take.
    static size_t GetLockedPages();

private:
    // A thread's newest sample, copied as far as the kernel copied its stack, and whether it
    // came since the thread's last take.
    struct Newest {
        std::vector<unsigned char> record;
        bool taken = true;
    };

    SharedTimerSamplesLinux(perf_event_attr const& timers, std::unique_ptr<PerCPUBuffersLinux> perCPU);

    // Those of each thread's timer.
    perf_event_attr timerAttributes;
    std::unique_ptr<PerCPUBuffersLinux> buffers;
    std::unordered_map<uint32_t, Newest> threads;
    // The timers' watches, which the records of switches and of losses go to.
    SharedSwitchWatchLinux switches;
};

// One thread's timer: its event on each CPU, writing into that CPU's buffer.
class SharedTimerSamplesLinux::Timer {
public:
    Timer(SharedTimerSamplesLinux& shared, uint32_t thread, std::vector<int> descriptors);
    ~Timer();
    Timer(Timer const&) = delete;
    Timer& operator=(Timer const&) = delete;

    // The thread's newest sample, if one came since the last take, read into `snapshot`,
    // which points into it until the next ReadSamples.
    bool TakeNewest(StackSnapshotLinux& snapshot);
    size_t GetNumDescriptors() const { return fds.size(); }
    // A watch of the thread's switches by the timer's records, on the timer's descriptors:
    // it is asked nothing once the timer has ended.
    std::unique_ptr<ThreadSwitchWatchLinux> Watch();

private:
    SharedTimerSamplesLinux& samples;
    uint32_t tid;
    // Its entry in the map, which stays where it is while the map grows.
    Newest& newest;
    std::vector<int> fds;
};

}  // namespace kesh
