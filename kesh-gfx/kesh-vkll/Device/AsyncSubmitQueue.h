#pragma once

#include "kesh-core/Threading/WaitableEvent.h"
#include "kesh-gfx/kesh-vkll/Device/SingleSubmit.h"

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <atomic>
#include <cstddef>
#include <memory>

namespace kesh {

// Tells when a submission handed to a family's submission thread has reached the driver
// (submitted, not executed: the submission's fence tells that). Waits for it when dropped
// or overwritten. Movable, not copyable; one thread at a time.
class WaitableAsyncSubmit {
public:
    WaitableAsyncSubmit() = default;
    explicit WaitableAsyncSubmit(std::unique_ptr<WaitableEvent> submittedEvent) : submitted(std::move(submittedEvent)) {}
    WaitableAsyncSubmit(WaitableAsyncSubmit&& other) noexcept = default;
    // Waits for the submission this object still holds before taking over the other's.
    WaitableAsyncSubmit& operator=(WaitableAsyncSubmit&& other) noexcept;
    ~WaitableAsyncSubmit();

    // Blocks until the submission thread has handed the entry to the driver, also when the
    // driver refused it; at once when there is nothing to wait for (any more).
    void WaitForSubmit();
    bool IsPending() const { return submitted != nullptr; }
    // True once the submission has reached the driver (or was dropped), also when nothing is
    // held; never blocks on the submission thread.
    bool IsSubmitted() const { return submitted == nullptr || submitted->IsTriggered(); }

private:
    std::unique_ptr<WaitableEvent> submitted;
};

// Where the asynchronous queue takes its own memory from. While `failAllocations` is set,
// every allocation fails as when memory is exhausted (tests set it).
struct AsyncSubmitQueueTraits : moodycamel::ConcurrentQueueDefaultTraits {
    static void* malloc(size_t size);
    static void free(void* pointer);

    static std::atomic<bool> failAllocations;
};

// The submissions waiting for a family's submission thread: an unbounded queue that any
// thread adds to without locking; only the family's thread (and the family's destructor,
// after the thread ended) takes from it.
class AsyncSubmitQueue {
public:
    struct Entry {
        SingleSubmit submit;
        // Triggered once the entry was handed to the driver; owned by the entry's
        // WaitableAsyncSubmit.
        WaitableEvent const* submitted;
    };

    AsyncSubmitQueue();
    // Drops what is still queued, releasing its waiters; the family drains it before.
    ~AsyncSubmitQueue();
    AsyncSubmitQueue(AsyncSubmitQueue const&) = delete;
    AsyncSubmitQueue& operator=(AsyncSubmitQueue const&) = delete;

    // Hands a copy of `submit` to the submission thread. When the queue can't take it
    // (memory exhausted) the entry is dropped after an error line, and the result comes
    // back already released.
    WaitableAsyncSubmit Queue(SingleSubmit const& submit);

    // The oldest entry, waiting at most that long for one; null on time-out.
    std::unique_ptr<Entry> Take(unsigned int milliseconds);

private:
    moodycamel::BlockingConcurrentQueue<Entry*, AsyncSubmitQueueTraits> entries;
};

}  // namespace kesh
