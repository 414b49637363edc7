#pragma once

#include "kesh-core/IO/OutputStream.h"

#include <vector>

namespace kesh {

// Collects the bytes written in memory. A write or a location past the end grows the buffer
// (geometrically), the gap reading as zero bytes. One thread at a time.
class OutputStreamMemory : public OutputStream {
public:
    uint64_t WriteBytes(void const* data, uint64_t size) override;
    bool SetWriteLocation(uint64_t location) override;
    uint64_t GetWriteLocation() const override { return location; }

    // Every byte held, however far the location is from the end.
    std::vector<uint8_t> const& GetData() const { return bytes; }
    // Hands every byte held to the caller without a copy; the stream is left empty, its
    // location at 0.
    std::vector<uint8_t> TakeData();
    // Swaps the bytes held with `other`, whose storage the stream then writes into from
    // location 0: for a consumer that gives back the buffer it took last time.
    void SwapData(std::vector<uint8_t>& other);

private:
    std::vector<uint8_t> bytes;
    uint64_t location = 0;
};

}  // namespace kesh
