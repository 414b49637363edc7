#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

struct perf_event_attr;

namespace kesh {

// The attributes of a software event of a thread that counts nothing and records each switch
// of the thread, of its user space only: what an unprivileged user may watch at
// perf_event_paranoid 2 (the switch records come all the same).
perf_event_attr SwitchRecordAttributes();

// Follows the times a thread of another process is put on a CPU or taken off it, without a
// system call a look: the kernel writes a record of each switch into a buffer mapped into
// this process (a software perf event of the thread), and the position is how far the
// records of the thread go. A position that stays the same tells the thread was neither put
// on a CPU nor taken off one meanwhile; the records since an earlier position tell how often
// it went to sleep, as long as they are still held (some hundreds of switches). Needs the
// kernel to let this user open perf events on the thread (perf_event_paranoid 2 or lower, or
// the right capability). One thread at a time.
class ThreadSwitchWatchLinux {
public:
    // A watch with a buffer of its own, which locks two pages. Empty when the kernel won't
    // watch the thread: it has ended, perf events are not allowed, or no descriptor or locked
    // memory is left (errno tells). SharedSwitchWatchLinux makes watches that lock none.
    static std::unique_ptr<ThreadSwitchWatchLinux> Create(uint64_t threadID);
    virtual ~ThreadSwitchWatchLinux() = default;

    // Grows with every switch from the watch's creation on; stays the same once the thread
    // has ended. A look reads shared memory only.
    virtual uint64_t GetPosition() const = 0;
    // How often the thread was taken off a CPU from one position to a later one other than
    // by being preempted: it went to sleep, or stopped. Empty when the records since `from`
    // are no longer all held.
    virtual std::optional<uint64_t> CountSleeps(uint64_t from, uint64_t to) const = 0;
    // Whether the thread has ended: its position then stays as it is for good, though its
    // number may live on (a thread that ran a program takes the number of the process's main
    // thread). One system call.
    virtual bool HasEnded() const = 0;
    // The descriptors the watch keeps open, and whether it locks pages of its own.
    virtual size_t GetNumDescriptors() const = 0;
    virtual bool HasOwnBuffer() const = 0;
};

}  // namespace kesh
