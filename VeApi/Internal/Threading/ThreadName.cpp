/*
 * Applies a shortened copy of a name to the calling thread.
 */
#include "VeApi/Internal/Threading/ThreadName.h"

#include "VeApi/Internal/TextLimit.h"

#include <pthread.h>

#include <string>

namespace kesh {

void SetCurrentThreadName(std::string_view name) {
    constexpr size_t kMaxNameBytes = 15;
    // Copied for the terminating NUL, which a string_view may lack.
    std::string const osName(LimitUTF8(name, kMaxNameBytes));
    pthread_setname_np(pthread_self(), osName.c_str());
}

}  // namespace kesh
