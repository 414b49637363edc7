/*
 * Keeps a byte vector and a location that these methods never leave past the vector's end: a move
 * beyond it grows the vector first. A write is therefore either a pure append or an overwrite that
 * may run on past the end.
 */
#include "kesh-core/IO/OutputStreamMemory.h"

#include <cstring>
#include <utility>

namespace kesh {

uint64_t OutputStreamMemory::WriteBytes(void const* data, uint64_t size) {
    if (size == 0)
        return 0;
    if (location == bytes.size()) {
        // Appending: copied once, without zeroing the grown part first.
        auto const* const first = static_cast<uint8_t const*>(data);
        bytes.insert(bytes.end(), first, first + size);
    } else {
        // With 10 bytes held and the location at 8, writing 4 bytes grows the vector to 12, then
        // replaces bytes 8 to 11.
        if (location + size > bytes.size())
            bytes.resize(location + size);
        std::memcpy(bytes.data() + location, data, size);
    }
    location += size;
    return size;
}

std::vector<uint8_t> OutputStreamMemory::TakeData() {
    location = 0;
    return std::exchange(bytes, {});
}

void OutputStreamMemory::SwapData(std::vector<uint8_t>& other) {
    bytes.swap(other);
    // Clearing drops the contents but keeps the capacity, so the next writes reuse the storage
    // received.
    bytes.clear();
    location = 0;
}

bool OutputStreamMemory::SetWriteLocation(uint64_t newLocation) {
    if (newLocation > bytes.size())
        bytes.resize(newLocation);
    location = newLocation;
    return true;
}

}  // namespace kesh
