#pragma once

#include "VeApi/Internal/Sampling/Native/Linux/ThreadSampleEventsLinux.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kesh {

// Closes the kernel's events of threads no longer sampled on a thread of its own: the kernel
// takes a second or more to unmap the buffers of a few thousand threads, which ending a
// session shouldn't wait for. Made on first use; the end of this process (or the unloading of
// the library) waits for what is left to close. A child this process forked has no such
// thread: there, the caller closes.
class EventsCloser {
public:
    using Events = std::vector<std::unique_ptr<ThreadSampleEventsLinux>>;

    static void Close(Events events);

    ~EventsCloser();

private:
    EventsCloser() = default;

    // Set as the closer ends with the process, whose exit may end sessions after it: their
    // events then close where they are given up.
    static inline std::atomic<bool> ended{false};

    void Run();

    pid_t const ownerID = getpid();
    std::mutex mutex;
    std::condition_variable wake;
    Events queue;
    bool ending = false;
    std::thread* thread = nullptr;
};

}  // namespace kesh
