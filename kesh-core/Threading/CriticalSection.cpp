#include "kesh-core/Threading/CriticalSection.h"

#include <cassert>
#include <cerrno>

namespace kesh {

CriticalSection::CriticalSection() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    [[maybe_unused]] int const result = pthread_mutex_init(&mutex, &attributes);
    assert(result == 0 && "a recursive mutex with priority inheritance could not be created");
    pthread_mutexattr_destroy(&attributes);
}

CriticalSection::~CriticalSection() {
    assert(count.load(std::memory_order_relaxed) == 0 && "a critical section was destroyed while held");
    pthread_mutex_destroy(&mutex);
}

void CriticalSection::Lock() const {
    pthread_mutex_lock(&mutex);
    count.fetch_add(1, std::memory_order_relaxed);
    owner.store(ThreadID::GetCurrentThreadID().GetNumber(), std::memory_order_relaxed);
}

void CriticalSection::Unlock() const {
    assert(count.load(std::memory_order_relaxed) != 0 && GetOwner() == ThreadID::GetCurrentThreadID() &&
           "a critical section was unlocked by a thread that does not hold it");
    if (count.fetch_sub(1, std::memory_order_relaxed) == 1)
        owner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex);
}

int CriticalSection::WaitOn(pthread_cond_t& condition, timespec const* deadline) const {
    assert(count.load(std::memory_order_relaxed) == 1 && GetOwner() == ThreadID::GetCurrentThreadID() &&
           "a condition wait needs the section held exactly once");
    // Other threads take the section while this one waits: hand over the bookkeeping.
    count.store(0, std::memory_order_relaxed);
    owner.store(0, std::memory_order_relaxed);
    int result = 0;
    do {
        result = deadline == nullptr ? pthread_cond_wait(&condition, &mutex)
                                     : pthread_cond_timedwait(&condition, &mutex, deadline);
    } while (result == EINTR);
    count.store(1, std::memory_order_relaxed);
    owner.store(ThreadID::GetCurrentThreadID().GetNumber(), std::memory_order_relaxed);
    assert((result == 0 || result == ETIMEDOUT) && "a condition wait failed");
    return result;
}

}  // namespace kesh
