#include "kesh-core/Threading/CriticalSection.h"

#include "kesh-core/Check.h"

#include <cerrno>

namespace kesh {

CriticalSection::CriticalSection() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    int const result = pthread_mutex_init(&mutex, &attributes);
    KESH_CHECK(result == 0, "a recursive mutex with priority inheritance could not be created");
    pthread_mutexattr_destroy(&attributes);
}

CriticalSection::~CriticalSection() {
    KESH_CHECK(count.load(std::memory_order_relaxed) == 0, "a critical section was destroyed while held");
    pthread_mutex_destroy(&mutex);
}

void CriticalSection::Lock() const {
    // Fails only when the nesting would overflow the mutex's own count: going on without
    // the lock would corrupt what it guards.
    KESH_CHECK(pthread_mutex_lock(&mutex) == 0, "a critical section could not be locked");
    CountLock();
}

bool CriticalSection::TryLock() const {
    int const result = pthread_mutex_trylock(&mutex);
    if (result == EBUSY)
        return false;
    KESH_CHECK(result == 0, "a critical section could not be locked");
    CountLock();
    return true;
}

void CriticalSection::CountLock() const {
    KESH_CHECK(count.load(std::memory_order_relaxed) != UINT32_MAX, "a critical section was locked too deep");
    count.fetch_add(1, std::memory_order_relaxed);
    owner.store(ThreadID::GetCurrentThreadID().GetNumber(), std::memory_order_relaxed);
}

void CriticalSection::Unlock() const {
    // Read by a thread that does not hold the section, the two may be stale, but never
    // show it as held by that thread.
    KESH_CHECK(count.load(std::memory_order_relaxed) != 0 && GetOwner() == ThreadID::GetCurrentThreadID(),
               "a critical section was unlocked by a thread that does not hold it");
    if (count.fetch_sub(1, std::memory_order_relaxed) == 1)
        owner.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex);
}

int CriticalSection::WaitOn(pthread_cond_t& condition, timespec const* deadline) const {
    KESH_CHECK(count.load(std::memory_order_relaxed) == 1 && GetOwner() == ThreadID::GetCurrentThreadID(),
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
    KESH_CHECK(result == 0 || result == ETIMEDOUT, "a condition wait failed");
    return result;
}

}  // namespace kesh
