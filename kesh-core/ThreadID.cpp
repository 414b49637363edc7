/*
 * Turns the calling thread's POSIX handle into a 64-bit number and compares two such numbers as
 * handles again, through pthread_equal.
 */
#include "kesh-core/ThreadID.h"

#include <pthread.h>

namespace kesh {

static_assert(sizeof(pthread_t) <= sizeof(uint64_t), "a thread handle must fit a ThreadID");

ThreadID ThreadID::GetCurrentThreadID() {
    return ThreadID(static_cast<uint64_t>(pthread_self()));
}

bool ThreadID::operator==(ThreadID const& other) const {
    return pthread_equal(static_cast<pthread_t>(number), static_cast<pthread_t>(other.number)) != 0;
}

}  // namespace kesh
