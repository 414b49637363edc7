/*
 * Copies out of a borrowed byte range, moving the location only when a read succeeds in full.
 */
#include "kesh-core/IO/InputStreamMemory.h"

#include <cstring>

namespace kesh {

InputStreamMemory::InputStreamMemory(void const* data, uint64_t byteCount)
    : bytes(static_cast<uint8_t const*>(data)), size(byteCount) {}

uint64_t InputStreamMemory::ReadBytes(void* data, uint64_t count) {
    if (count == 0)
        return 0;
    // The subtraction can't wrap, as `location` never passes `size`; `location + count` could for
    // a huge count.
    if (count > size - location) {
        std::memset(data, 0, count);
        return 0;
    }
    std::memcpy(data, bytes + location, count);
    location += count;
    return count;
}

bool InputStreamMemory::SetReadLocation(uint64_t newLocation) {
    if (newLocation > size)
        return false;
    location = newLocation;
    return true;
}

}  // namespace kesh
