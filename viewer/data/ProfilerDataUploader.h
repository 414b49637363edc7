#pragma once

#include "kesh-gfx/kesh-vkengine/ITransferManager.h"

#include <cstdint>
#include <limits>
#include <vector>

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
    // into what is left of the shared buffer. The last two set `exhausted`, so that the
    // snapshot asks for a rebuild. No second shared buffer is taken in one build; a later
    // smaller request may still fit.
    StagingBufferRegion AcquireRegion(uint64_t size);

    // The copy out of `region` is done (its transfer was finished): when it is the last
    // region handed out of the shared buffer, its bytes are handed out again by the next
    // request. A build that finishes each upload as it goes thus takes bucket after bucket
    // through the one shared buffer, and only its time budget ends it early.
    void RegionCopied(StagingBufferRegion const& region);

    ITransferManager& transferManager;
    // A bucket whose last upload holds at least this many records keeps it when new rows
    // come: the next upload takes only the rows after it, so that a growing bucket shown live
    // does not go up whole again each time. Below, its rows since the last kept upload go up
    // again together.
    uint64_t keepRows = std::numeric_limits<uint64_t>::max();
    // Where a build leaves the uploads it starts, unfinished: its snapshot may be read only
    // once each of them has been finished (ITransferManager::FinishTransfer), in order, so
    // that the thread that builds never waits for a copy. Null: each upload is finished as
    // soon as it has started.
    std::vector<TransferHandle<VertexHandle>>* unfinished = nullptr;
    StagingHandle staging;
    uint64_t stagingSize = 0;
    uint8_t* stagingData = nullptr;
    uint64_t used = 0;
    // Bytes handed out of the shared buffer so far in this build, those handed out again
    // included: what the build's time budget counts uploads by.
    uint64_t sharedTaken = 0;
    bool exhausted = false;  // a request got no staging memory
};

}  // namespace kesh
