#pragma once

#include "kesh-core/String.h"

namespace kesh {

class ThreadUtils {
public:
    // The operating system keeps at most this many bytes of a thread's name.
    static constexpr size_t kMaxOSNameBytes = 15;

    // Names the calling thread at the operating-system level, cut to what the system keeps.
    static void SetCurrentThreadName(String const& name);
    // The longest start of the name that fits the system's limit without splitting a
    // character.
    static String GetOSThreadName(String const& name);
};

}  // namespace kesh
