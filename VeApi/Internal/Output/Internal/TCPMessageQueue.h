#pragma once

#include "VeApi/Internal/Threading/PoliteSpinLock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(KESH_THREAD_SANITIZER)
#include <deque>
#include <mutex>
#else
#include <concurrentqueue/concurrentqueue.h>
#endif

namespace kesh {

// The host thread's queue of packed records: one lane per producing thread and one shared
// lane. (The records of activity channels have lanes of their own, TCPChannelLanes.) Within a lane records keep their order; between lanes they
// need not. Any number of producers, one consumer.
class TCPMessageQueue {
public:
    TCPMessageQueue();
    ~TCPMessageQueue();

    // Into the calling thread's own lane. False when the lane cannot grow.
    bool Enqueue(char* record);
    // Into the shared lane, which keeps one order for the records of every thread.
    bool EnqueueShared(char* record);
    // Up to maxCount records, lane after lane; the number taken.
    size_t DequeueBulk(char** records, size_t maxCount);

private:
#if defined(KESH_THREAD_SANITIZER)
    // The lock-free queue orders its lanes with fences, which ThreadSanitizer cannot see; under
    // it a locked queue, whose one order keeps every lane's order, stands in.
    std::mutex lock;
    std::deque<char*> records;
#else
    moodycamel::ConcurrentQueue<char*> queue;
    PoliteSpinLock sharedLaneLock;
    moodycamel::ProducerToken sharedLaneToken{queue};
#endif
};

#if defined(KESH_THREAD_SANITIZER)

inline bool TCPMessageQueue::Enqueue(char* record) {
    std::lock_guard guard(lock);
    records.push_back(record);
    return true;
}

inline TCPMessageQueue::TCPMessageQueue() = default;
inline TCPMessageQueue::~TCPMessageQueue() = default;

inline bool TCPMessageQueue::EnqueueShared(char* record) {
    return Enqueue(record);
}

inline size_t TCPMessageQueue::DequeueBulk(char** taken, size_t maxCount) {
    std::lock_guard guard(lock);
    size_t count = 0;
    for (; count < maxCount && !records.empty(); ++count) {
        taken[count] = records.front();
        records.pop_front();
    }
    return count;
}

#else

inline bool TCPMessageQueue::Enqueue(char* record) {
    return queue.enqueue(record);
}

inline bool TCPMessageQueue::EnqueueShared(char* record) {
    std::lock_guard guard(sharedLaneLock);
    return queue.enqueue(sharedLaneToken, record);
}

inline size_t TCPMessageQueue::DequeueBulk(char** taken, size_t maxCount) {
    return queue.try_dequeue_bulk(taken, maxCount);
}

inline TCPMessageQueue::TCPMessageQueue() = default;
inline TCPMessageQueue::~TCPMessageQueue() = default;

#endif

}  // namespace kesh
