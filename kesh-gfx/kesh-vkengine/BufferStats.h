#pragma once

#include <cstdint>

namespace kesh {

// The figures of one kind of buffer: buffers in use (hot) and buffers kept for reuse
// (cold), by count and by the bytes of memory allocated for them.
struct BufferStats {
    uint64_t hotCount = 0;
    uint64_t hotBytes = 0;
    uint64_t coldCount = 0;
    uint64_t coldBytes = 0;
};

}  // namespace kesh
