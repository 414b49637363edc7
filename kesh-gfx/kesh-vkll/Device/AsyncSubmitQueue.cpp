/*
 * Carries submissions from calling threads to the one that submits them, and lets each caller wait
 * for its own. Queue enqueues a heap copy that points to a new event and returns the event's
 * owner; whoever takes the entry must trigger that event. The owner waits before letting the event
 * go, which keeps the entry's pointer valid until then.
 */
#include "kesh-gfx/kesh-vkll/Device/AsyncSubmitQueue.h"

#include "kesh-core/Logging/Logger.h"

#include <cstdlib>
#include <new>

namespace kesh {

std::atomic<bool> AsyncSubmitQueueTraits::failAllocations{false};

void* AsyncSubmitQueueTraits::malloc(size_t size) {
    if (failAllocations.load(std::memory_order_relaxed))
        return nullptr;
    return std::malloc(size);
}

void AsyncSubmitQueueTraits::free(void* pointer) {
    std::free(pointer);
}

WaitableAsyncSubmit& WaitableAsyncSubmit::operator=(WaitableAsyncSubmit&& other) noexcept {
    if (this != &other) {
        // Without this wait the old event would be destroyed while a queued entry still points to
        // it.
        WaitForSubmit();
        submitted = std::move(other.submitted);
    }
    return *this;
}

WaitableAsyncSubmit::~WaitableAsyncSubmit() {
    WaitForSubmit();
}

void WaitableAsyncSubmit::WaitForSubmit() {
    if (!submitted)
        return;
    submitted->WaitForTrigger();
    submitted.reset();
}

AsyncSubmitQueue::AsyncSubmitQueue() = default;

AsyncSubmitQueue::~AsyncSubmitQueue() {
    // Take(0) doesn't wait, so the loop ends once the queue is empty.
    while (std::unique_ptr<Entry> entry = Take(0))
        entry->submitted->Trigger();
}

WaitableAsyncSubmit AsyncSubmitQueue::Queue(SingleSubmit const& submit) {
    auto event = std::make_unique<WaitableEvent>(true);
    auto* entry = new (std::nothrow) Entry{submit, event.get()};
    // The blocking queue wakes a waiting taker itself once the entry is in.
    if (entry == nullptr || !entries.enqueue(entry)) {
        delete entry;
        Logger::Instance().Print(LogLevel::Error,
                                 "Queue: Asynchronous submission dropped, the submission queue is out of memory.");
        // No taker will see this entry, so without the trigger the caller would wait forever.
        event->Trigger();
    }
    return WaitableAsyncSubmit(std::move(event));
}

std::unique_ptr<AsyncSubmitQueue::Entry> AsyncSubmitQueue::Take(unsigned int milliseconds) {
    Entry* entry = nullptr;
    // The queue counts in microseconds: 50 ms becomes 50000. Widening first avoids 32-bit
    // overflow.
    if (!entries.wait_dequeue_timed(entry, static_cast<int64_t>(milliseconds) * 1000))
        return nullptr;
    return std::unique_ptr<Entry>(entry);
}

}  // namespace kesh
