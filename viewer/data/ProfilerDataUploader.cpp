/*
 * Hands out the shared staging buffer like a stack: AcquireRegion moves `used` up, and
 * RegionCopied moves it back down for the topmost region.
 */
#include "viewer/data/ProfilerDataUploader.h"

namespace kesh {

StagingBufferRegion ProfilerDataUploader::AcquireRegion(uint64_t size) {
    if (size == 0)
        return {};
    if (size > kSharedBytes) {
        StagingHandle own = transferManager.CreateStagingBuffer(size);
        if (!own.IsValid()) {
            exhausted = true;
            return {};
        }
        // Read before `own` is moved from, since the braces below evaluate left to right.
        uint64_t const ownSize = own.size;
        uint8_t* const ownData = static_cast<uint8_t*>(own.mappedPointer);
        return {std::move(own), ownSize, ownData, 0, 0, 0};
    }
    if (staging.GetID() == 0 || stagingSize == 0 || stagingData == nullptr) {
        StagingHandle shared = transferManager.CreateStagingBuffer(kSharedRequest);
        if (!shared.IsValid()) {
            exhausted = true;
            return {};
        }
        stagingSize = shared.size;
        stagingData = static_cast<uint8_t*>(shared.mappedPointer);
        staging = std::move(shared);
    }
    // `used` never passes kSharedBytes here, so the subtraction can't wrap.
    if (size > kSharedBytes - used) {
        exhausted = true;
        return {};
    }
    StagingBufferRegion region{staging, size, stagingData + used, used, 0, 0};
    used += size;
    sharedTaken += size;
    return region;
}

void ProfilerDataUploader::RegionCopied(StagingBufferRegion const& region) {
    // With regions of 4 and 6 bytes, `used` is 10: returning the second gives 4, while returning
    // the first before it changes nothing.
    if (region.staging.GetID() == 0 || region.staging.GetID() != staging.GetID() || region.offset + region.size != used)
        return;
    used = region.offset;
}

}  // namespace kesh
