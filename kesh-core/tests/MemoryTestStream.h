/*
 * Gives tests a stream in memory that they can write, read back and inspect without a file. Both
 * directions work on one vector but keep their own locations, so what was written can be read from
 * the start without seeking first.
 */
#pragma once

#include "kesh-core/IO/InputStream.h"
#include "kesh-core/IO/OutputStream.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kesh::test {

// A growable byte buffer that is both a sink and a source, with separate locations.
// Locations past the end of a bounded stream are refused.
class MemoryTestStream : public OutputStream, public InputStream {
public:
    MemoryTestStream() = default;
    // Both locations start at 0, so the first write replaces the initial bytes instead of
    // appending.
    explicit MemoryTestStream(std::vector<uint8_t> initial) : bytes(std::move(initial)) {}

    using InputStream::operator>>;
    using OutputStream::operator<<;

    uint64_t WriteBytes(void const* data, uint64_t size) override {
        if (size == 0)
            return 0;
        // Grows by the overhang only: 4 bytes written at location 8 of 10 give 12. `data` must not
        // point into this buffer, since resize may move it.
        if (writeLocation + size > bytes.size())
            bytes.resize(writeLocation + size);
        std::memcpy(bytes.data() + writeLocation, data, size);
        writeLocation += size;
        return size;
    }
    bool SetWriteLocation(uint64_t location) override {
        // The size itself is allowed, as the place to append; no gap can arise.
        if (location > bytes.size())
            return false;
        writeLocation = location;
        return true;
    }
    uint64_t GetWriteLocation() const override { return writeLocation; }

    uint64_t ReadBytes(void* data, uint64_t size) override {
        // A read past the end is shortened, and `data` beyond the returned count stays untouched.
        uint64_t const count = std::min<uint64_t>(size, GetNumRemainingBytes());
        if (count == 0)
            return 0;
        std::memcpy(data, bytes.data() + readLocation, count);
        readLocation += count;
        return count;
    }
    bool SetReadLocation(uint64_t location) override {
        if (location > bytes.size())
            return false;
        readLocation = location;
        return true;
    }
    uint64_t GetReadLocation() const override { return readLocation; }
    uint64_t GetTotalReadSize() const override { return bytes.size(); }

    std::vector<uint8_t> const& GetBytes() const { return bytes; }

private:
    std::vector<uint8_t> bytes;
    uint64_t writeLocation = 0;
    uint64_t readLocation = 0;
};

}  // namespace kesh::test
