#pragma once

#include "kesh-core/String.h"

#include <cstdint>
#include <vector>

namespace kesh {

// The timings of one frame's passes, one entry per pass of the compiled pass list, in list
// order. Empty when the frame was not timed.
struct FrameQuerySnapshot {
    struct Pass {
        String name;
        // Nanoseconds spent in the pass's Build.
        int64_t buildTime = 0;
        // Nanoseconds of CPU time from the start to the end of the pass's recording.
        int64_t recordingTime = 0;
        // Nanoseconds between the pass's two GPU timestamps.
        int64_t gpuTime = 0;
    };

    std::vector<Pass> passes;
};

}  // namespace kesh
