#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace kesh {

// Follows the times a thread of another process is put on a CPU or taken off it, without a
// system call a look: the kernel writes a record of each switch into a buffer mapped into
// this process (a software perf event of the thread), and the position is how far it has
// written. A position that stays the same tells the thread was neither put on a CPU nor
// taken off one meanwhile; the records since an earlier position tell how often it went to
// sleep, as long as the buffer still holds them (some hundreds of switches). Needs the kernel to let this user open perf events on the thread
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
    uint64_t GetPosition() const;
    // How often the thread was taken off a CPU from one position to a later one other than
    // by being preempted: it went to sleep, or stopped. Empty when the buffer no longer holds
    // every record since `from`.
    std::optional<uint64_t> CountSleeps(uint64_t from, uint64_t to) const;
    // Whether the thread has ended: its position then stays as it is for good, though its
    // number may live on (a thread that ran a program takes the number of the process's main
    // thread). One system call.
    bool HasEnded() const;

private:
    ThreadSwitchWatchLinux(int descriptor, void* mapping);

    int fd;
    void* pages;
};

}  // namespace kesh
