#include "kesh-core/IO/OutputStreamMemory.h"

#include <cstring>

namespace kesh {

uint64_t OutputStreamMemory::WriteBytes(void const* data, uint64_t size) {
    if (size == 0)
        return 0;
    if (location + size > bytes.size())
        bytes.resize(location + size);
    std::memcpy(bytes.data() + location, data, size);
    location += size;
    return size;
}

bool OutputStreamMemory::SetWriteLocation(uint64_t newLocation) {
    if (newLocation > bytes.size())
        bytes.resize(newLocation);
    location = newLocation;
    return true;
}

}  // namespace kesh
