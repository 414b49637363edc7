/*
 * Serves reads from two regions through one location, splitting a read that spans the seam into
 * two copies.
 */
#include "viewer/data/TCP/InputStreamRegionMerger.h"

#include <algorithm>
#include <cstring>

namespace kesh {

uint64_t InputStreamRegionMerger::ReadBytes(void* data, uint64_t size) {
    // The location stays within the total, so this subtraction can't wrap, while adding a huge
    // size to the location could wrap and pass the test.
    if (size > GetTotalReadSize() - location) {
        std::memset(data, 0, size);
        return 0;
    }
    auto* out = static_cast<uint8_t*>(data);
    uint64_t fromFirst = 0;
    if (location < firstSize) {
        fromFirst = std::min(size, firstSize - location);
        std::memcpy(out, first + location, fromFirst);
    }
    uint64_t const fromSecond = size - fromFirst;
    if (fromSecond > 0)
        std::memcpy(out + fromFirst, second + (location + fromFirst - firstSize), fromSecond);
    location += size;
    return size;
}

bool InputStreamRegionMerger::SetReadLocation(uint64_t newLocation) {
    if (newLocation > GetTotalReadSize())
        return false;
    location = newLocation;
    return true;
}

}  // namespace kesh
