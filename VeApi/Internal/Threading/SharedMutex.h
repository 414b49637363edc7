#pragma once

#include <pthread.h>

namespace kesh {

// A reader-writer lock that prefers writers: once a writer waits, new readers wait behind it,
// so a stream of overlapping readers (program threads reporting events) can't starve it.
// Not recursive on either side. Usable with std::unique_lock and std::shared_lock.
class SharedMutex {
public:
    SharedMutex();
    ~SharedMutex();
    SharedMutex(SharedMutex const&) = delete;
    SharedMutex& operator=(SharedMutex const&) = delete;

    void lock() { pthread_rwlock_wrlock(&rwlock); }
    bool try_lock() { return pthread_rwlock_trywrlock(&rwlock) == 0; }
    void unlock() { pthread_rwlock_unlock(&rwlock); }
    void lock_shared() { pthread_rwlock_rdlock(&rwlock); }
    bool try_lock_shared() { return pthread_rwlock_tryrdlock(&rwlock) == 0; }
    void unlock_shared() { pthread_rwlock_unlock(&rwlock); }

private:
    pthread_rwlock_t rwlock;
};

}  // namespace kesh
