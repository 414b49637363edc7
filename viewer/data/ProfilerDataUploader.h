#pragma once

#include "kesh-gfx/kesh-vkengine/ITransferManager.h"

#include <cstdint>

namespace kesh {

// Staging memory for the uploads of one snapshot build: small requests are packed, without
// alignment, into one shared staging buffer of which at most 16 MiB are handed out; a
// request over 16 MiB gets a buffer of its own. Lives on the stack of the build, on the
// thread that writes the store; its shared buffer is let go with it.
class ProfilerDataUploader {
public:
    static constexpr uint64_t kSharedBytes = uint64_t{16} << 20;
    // The shared buffer asked for is a little larger than what is handed out of it.
    static constexpr uint64_t kSharedRequest = kSharedBytes + 12;

    explicit ProfilerDataUploader(ITransferManager& manager) : transferManager(manager) {}
    ProfilerDataUploader(ProfilerDataUploader const&) = delete;
    ProfilerDataUploader& operator=(ProfilerDataUploader const&) = delete;

    // Staging memory for one upload of `size` bytes. Reports no failure: an empty region
    // when `size` is 0, when the pool has no buffer to give, or when the request does not fit
    // into what is left of the shared buffer, which also sets `exhausted`. No second shared
    // buffer is taken in one build; a later smaller request may still fit.
    StagingBufferRegion AcquireRegion(uint64_t size);

    ITransferManager& transferManager;
    StagingHandle staging;
    uint64_t stagingSize = 0;
    uint8_t* stagingData = nullptr;
    uint64_t used = 0;
    bool exhausted = false;
};

}  // namespace kesh
