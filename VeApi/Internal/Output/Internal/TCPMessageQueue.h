#pragma once

#include "VeApi/Internal/Threading/PoliteSpinLock.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#if defined(KESH_THREAD_SANITIZER)
#include <deque>
#include <mutex>
#else
#include <concurrentqueue/concurrentqueue.h>
#endif

namespace kesh {

// The host thread's queue of packed records: one lane per producing thread, one per activity
// channel and one shared lane. Within a lane records keep their order; between lanes they
// need not. Any number of producers, one consumer.
class TCPMessageQueue {
public:
    TCPMessageQueue();
    ~TCPMessageQueue();

    // Into the calling thread's own lane. False when the lane cannot grow.
    bool Enqueue(char* record);
    // Into the shared lane, which keeps one order for the records of every thread.
    bool EnqueueShared(char* record);
    // Into the channel's own lane, which keeps the channel's order whichever thread reports:
    // the caller holds the channel's lock, so one thread at a time uses the lane. Costs no
    // lock, where the shared lane costs one that every thread contends for.
    bool EnqueueForChannel(uint16_t channelID, char* record);
    // Up to maxCount records, lane after lane; the number taken.
    size_t DequeueBulk(char** records, size_t maxCount);

private:
#if defined(KESH_THREAD_SANITIZER)
    // The lock-free queue orders its lanes with fences, which ThreadSanitizer cannot see; under
    // it a locked queue, whose one order keeps every lane's order, stands in.
    std::mutex lock;
    std::deque<char*> records;
#else
    using Lane = moodycamel::ProducerToken;
    using LanePage = std::array<std::atomic<Lane*>, 256>;
    // The channel's lane, made on its first record.
    Lane& GetChannelLane(uint16_t channelID);

    moodycamel::ConcurrentQueue<char*> queue;
    PoliteSpinLock sharedLaneLock;
    moodycamel::ProducerToken sharedLaneToken{queue};
    // Channel lanes by identifier, in pages made on demand; released before the queue.
    std::array<std::atomic<LanePage*>, 256> channelLanes{};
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

inline bool TCPMessageQueue::EnqueueForChannel(uint16_t, char* record) {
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

inline TCPMessageQueue::~TCPMessageQueue() {
    for (std::atomic<LanePage*>& page : channelLanes) {
        std::unique_ptr<LanePage> const owned(page.load(std::memory_order_acquire));
        if (owned == nullptr)
            continue;
        for (std::atomic<Lane*>& lane : *owned)
            delete lane.load(std::memory_order_acquire);
    }
}

inline bool TCPMessageQueue::EnqueueForChannel(uint16_t channelID, char* record) {
    return queue.enqueue(GetChannelLane(channelID), record);
}

inline TCPMessageQueue::Lane& TCPMessageQueue::GetChannelLane(uint16_t channelID) {
    std::atomic<LanePage*>& pageSlot = channelLanes[channelID >> 8];
    LanePage* page = pageSlot.load(std::memory_order_acquire);
    if (page == nullptr) [[unlikely]] {
        // Threads of different channels may make the page at once: one wins.
        auto made = std::make_unique<LanePage>();
        for (std::atomic<Lane*>& lane : *made)
            lane.store(nullptr, std::memory_order_relaxed);
        if (pageSlot.compare_exchange_strong(page, made.get(), std::memory_order_acq_rel))
            page = made.release();
    }
    // Only the holder of the channel's lock makes or uses this lane.
    std::atomic<Lane*>& laneSlot = (*page)[channelID & 0xFF];
    Lane* lane = laneSlot.load(std::memory_order_acquire);
    if (lane == nullptr) [[unlikely]] {
        lane = new Lane(queue);
        laneSlot.store(lane, std::memory_order_release);
    }
    return *lane;
}

#endif

}  // namespace kesh
