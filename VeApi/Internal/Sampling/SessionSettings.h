#pragma once

#include "VeApi/Internal/Sampling/Monitor/ProcessInfo.h"
#include "kesh-core/String.h"
#include "kesh-core/ThreadID.h"

#include <cstdint>
#include <vector>

namespace kesh {

// What a sampling session samples, and how.
struct SessionSettings {
    ProcessInfo process;
    // Empty: every thread of the process, followed as threads start and end.
    std::vector<ThreadID> threadIDs;
    // Also the application name under which the session's TCP output announces itself.
    String name;
    // Adjacent frames in the same function become one activity.
    bool foldRecursions = true;
    uint32_t sampleRateHz = 10000;
};

}  // namespace kesh
