#pragma once

#include "kesh-core/IO/InputStream.h"

#include <cstdint>

namespace kesh {

// Reads two separate byte regions as one stream, the first region first; owns neither. A
// read that would pass the end of both reads nothing, fills the destination with zeros and
// leaves the location where it was. One thread.
class InputStreamRegionMerger : public InputStream {
public:
    InputStreamRegionMerger(uint8_t const* firstRegion, uint64_t firstRegionSize, uint8_t const* secondRegion,
                            uint64_t secondRegionSize)
        : firstSize(firstRegionSize), first(firstRegion), secondSize(secondRegionSize), second(secondRegion) {}

    uint64_t ReadBytes(void* data, uint64_t size) override;
    bool SetReadLocation(uint64_t newLocation) override;
    uint64_t GetReadLocation() const override { return location; }
    uint64_t GetTotalReadSize() const override { return firstSize + secondSize; }

private:
    uint64_t firstSize;
    uint8_t const* first;
    uint64_t secondSize;
    uint8_t const* second;
    uint64_t location = 0;
};

}  // namespace kesh
