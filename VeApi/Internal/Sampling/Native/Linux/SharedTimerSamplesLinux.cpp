#include "VeApi/Internal/Sampling/Native/Linux/SharedTimerSamplesLinux.h"

#include "VeApi/Internal/Sampling/Native/Linux/CallFrameWalkLinux.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kesh {

namespace {

size_t PageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The pages of samples of each CPU, after its head page: four samples of an ordinary user's
// copy of the stack, three of the larger one. A CPU writes one a period of its time at most,
// a few between two passes; a pass held up longer finds the older ones, and the newer are
// dropped until it reads.
constexpr size_t kDataPages = 8;

int OpenEvent(perf_event_attr& attributes, pid_t thread, int cpu) {
    return static_cast<int>(syscall(SYS_perf_event_open, &attributes, thread, cpu, -1, PERF_FLAG_FD_CLOEXEC));
}

// Where a sample's thread is: after its header and program counter, the process and the
// thread, 8 bytes that never wrap around the buffer's end.
constexpr size_t kThreadOffset = sizeof(perf_event_header) + sizeof(uint64_t) + sizeof(uint32_t);

}  // namespace

SharedTimerSamplesLinux::SharedTimerSamplesLinux(uint32_t rate, ThreadSampleEventsLinux::Reach samplesReach)
    : rateHz(rate), reach(samplesReach), dataSize(kDataPages * PageSize()) {}

std::unique_ptr<SharedTimerSamplesLinux> SharedTimerSamplesLinux::Create(uint32_t rateHz,
                                                                         ThreadSampleEventsLinux::Reach reach) {
    long const cpus = sysconf(_SC_NPROCESSORS_CONF);
    if (cpus <= 0 || sysconf(_SC_NPROCESSORS_ONLN) != cpus) {
        errno = ENODEV;
        return nullptr;
    }
    std::unique_ptr<SharedTimerSamplesLinux> shared(new SharedTimerSamplesLinux(rateHz, reach));
    // Each buffer belongs to an event of this process's main thread that records nothing, on
    // the timers' clock, as the kernel asks of events that share a buffer.
    perf_event_attr attributes =
        ThreadSampleEventsLinux::SampleAttributes(rateHz, ThreadSampleEventsLinux::GetFirstStackCopySize(reach), reach);
    attributes.config = PERF_COUNT_SW_DUMMY;
    attributes.sample_period = 0;
    size_t const mappingSize = (1 + kDataPages) * PageSize();
    for (int cpu = 0; cpu < cpus; ++cpu) {
        int const fd = OpenEvent(attributes, getpid(), cpu);
        if (fd < 0)
            return nullptr;
        // Written to: the kernel then keeps what the reads haven't taken yet.
        void* const pages = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (pages == MAP_FAILED) {
            int const error = errno;
            close(fd);
            errno = error;
            return nullptr;
        }
        shared->buffers.push_back({fd, pages});
    }
    return shared;
}

size_t SharedTimerSamplesLinux::GetLockedPages() {
    return (1 + kDataPages) * static_cast<size_t>(sysconf(_SC_NPROCESSORS_CONF));
}

SharedTimerSamplesLinux::~SharedTimerSamplesLinux() {
    for (Buffer const& buffer : buffers) {
        munmap(buffer.pages, (1 + kDataPages) * PageSize());
        close(buffer.fd);
    }
}

std::unique_ptr<SharedTimerSamplesLinux::Timer> SharedTimerSamplesLinux::Sample(uint64_t threadID) {
    perf_event_attr attributes =
        ThreadSampleEventsLinux::SampleAttributes(rateHz, ThreadSampleEventsLinux::GetFirstStackCopySize(reach), reach);
    std::vector<int> fds;
    auto const fail = [&] {
        int const error = errno;
        for (int fd : fds)
            close(fd);
        errno = error;
        return nullptr;
    };
    for (size_t cpu = 0; cpu < buffers.size(); ++cpu) {
        int const fd = OpenEvent(attributes, static_cast<pid_t>(threadID), static_cast<int>(cpu));
        if (fd < 0)
            return fail();
        fds.push_back(fd);
        if (ioctl(fd, PERF_EVENT_IOC_SET_OUTPUT, buffers[cpu].fd) != 0)
            return fail();
    }
    uint32_t const tid = static_cast<uint32_t>(threadID);
    // Samples of a thread of that number sampled before, still in the buffers, are of a thread
    // that has ended: they are taken in, and forgotten here.
    ReadSamples();
    threads[tid] = Newest{};
    return std::make_unique<Timer>(*this, tid, std::move(fds));
}

void SharedTimerSamplesLinux::ReadSamples() {
    for (Buffer const& buffer : buffers) {
        auto* page = static_cast<perf_event_mmap_page*>(buffer.pages);
        uint64_t const head = __atomic_load_n(&page->data_head, __ATOMIC_ACQUIRE);
        uint64_t position = page->data_tail;
        if (position == head)
            continue;
        auto const* data = static_cast<unsigned char const*>(buffer.pages) + PageSize();
        while (position < head) {
            // Records are whole multiples of 8 bytes: a header never wraps around the end.
            perf_event_header header{};
            std::memcpy(&header, data + position % dataSize, sizeof(header));
            if (header.size < sizeof(header) || header.size % 8 != 0)
                break;
            if (header.type == PERF_RECORD_SAMPLE && header.size >= kThreadOffset + sizeof(uint32_t)) {
                uint32_t tid = 0;
                std::memcpy(&tid, data + (position + kThreadOffset) % dataSize, sizeof(tid));
                if (auto const found = threads.find(tid); found != threads.end()) {
                    CopySample(data, position, header.size, found->second.record);
                    found->second.taken = false;
                }
            }
            position += header.size;
        }
        __atomic_store_n(&page->data_tail, head, __ATOMIC_RELEASE);
    }
}

void SharedTimerSamplesLinux::CopySample(unsigned char const* data, uint64_t position, uint64_t size,
                                         std::vector<unsigned char>& to) const {
    auto const copyOut = [&](uint64_t from, size_t length, unsigned char* into) {
        size_t const start = static_cast<size_t>(from % dataSize);
        size_t const first = std::min(length, dataSize - start);
        std::memcpy(into, data + start, first);
        std::memcpy(into + first, data, length - first);
    };
    uint64_t stackCopied = 0;
    copyOut(position + size - sizeof(stackCopied), sizeof(stackCopied), reinterpret_cast<unsigned char*>(&stackCopied));
    to.resize(ThreadSampleEventsLinux::CopiedLength(static_cast<size_t>(size), stackCopied));
    copyOut(position, to.size(), to.data());
}

SharedTimerSamplesLinux::Timer::Timer(SharedTimerSamplesLinux& shared, uint32_t thread, std::vector<int> descriptors)
    : samples(shared), tid(thread), newest(shared.threads[thread]), fds(std::move(descriptors)) {}

SharedTimerSamplesLinux::Timer::~Timer() {
    for (int fd : fds)
        close(fd);
    samples.threads.erase(tid);
}

bool SharedTimerSamplesLinux::Timer::TakeNewest(StackSnapshotLinux& snapshot) {
    if (newest.taken)
        return false;
    newest.taken = true;
    return ThreadSampleEventsLinux::ParseSample(newest.record, snapshot);
}

}  // namespace kesh
