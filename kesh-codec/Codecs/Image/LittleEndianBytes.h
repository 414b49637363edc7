#pragma once

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

namespace kesh {

// Builds a block of a file format's header: values appended in little-endian byte order,
// whatever the machine's order.
class LittleEndianBytes {
public:
    LittleEndianBytes& Append16(uint16_t value) { return AppendLittleEndian(value, 2); }
    LittleEndianBytes& Append32(uint32_t value) { return AppendLittleEndian(value, 4); }
    LittleEndianBytes& AppendZeros(size_t count) {
        bytes.insert(bytes.end(), count, 0);
        return *this;
    }
    // The characters of `text`, then zeros up to `size` bytes; a longer text is cut to `size`.
    LittleEndianBytes& AppendText(char const* text, size_t size) {
        size_t const length = std::min(std::strlen(text), size);
        bytes.insert(bytes.end(), text, text + length);
        return AppendZeros(size - length);
    }

    uint8_t const* GetData() const { return bytes.data(); }
    uint64_t GetSize() const { return bytes.size(); }

private:
    LittleEndianBytes& AppendLittleEndian(uint32_t value, int numBytes) {
        for (int i = 0; i < numBytes; ++i)
            bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }

    std::vector<uint8_t> bytes;
};

}  // namespace kesh
