#include "VeApi/Internal/Threading/SharedMutex.h"

namespace kesh {

SharedMutex::SharedMutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&rwlock, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

SharedMutex::~SharedMutex() {
    pthread_rwlock_destroy(&rwlock);
}

}  // namespace kesh
