#pragma once

#include "kesh-core/IO/InputStream.h"


namespace kesh {

// Reads in place from a byte range that the creator keeps alive as long as the stream.
// Reads are all or nothing. One thread at a time.
class InputStreamMemory : public InputStream {
public:
    InputStreamMemory(void const* data, uint64_t size);

    // When fewer than `size` bytes remain: the destination is zeroed, 0 is returned and the
    // location stays.
    uint64_t ReadBytes(void* data, uint64_t size) override;
    // False, leaving the location, past the end.
    bool SetReadLocation(uint64_t location) override;
    uint64_t GetReadLocation() const override { return location; }
    uint64_t GetTotalReadSize() const override { return size; }

private:
    uint8_t const* bytes;
    uint64_t location = 0;
    uint64_t size;
};

}  // namespace kesh
