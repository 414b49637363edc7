#pragma once

#include <cstdint>
#include <memory>

namespace kesh {

// Counts the times a thread of another process is put on a CPU or taken off it, without a
// system call a look: the kernel writes a record of each switch into a buffer mapped into
// this process (a software perf event of the thread), and the count is how far it has
// written. A count that stays the same tells the thread was neither put on a CPU nor taken
// off one meanwhile. Needs the kernel to let this user open perf events on the thread
// (perf_event_paranoid 2 or lower, or the right capability) and two pages of locked memory.
// One thread at a time.
class ThreadSwitchWatchLinux {
public:
    // Empty when the kernel won't watch the thread: it has ended, perf events are not
    // allowed, or no descriptor or locked memory is left (errno tells).
    static std::unique_ptr<ThreadSwitchWatchLinux> Create(uint64_t threadID);
    ~ThreadSwitchWatchLinux();
    ThreadSwitchWatchLinux(ThreadSwitchWatchLinux const&) = delete;
    ThreadSwitchWatchLinux& operator=(ThreadSwitchWatchLinux const&) = delete;

    // Grows with every switch from the watch's creation on; stays the same once the thread
    // has ended. A look costs one read of shared memory.
    uint64_t CountSwitches() const;

private:
    ThreadSwitchWatchLinux(int descriptor, void* mapping);

    int fd;
    void* pages;
};

}  // namespace kesh
