#pragma once

#include "viewer/data/ProfilerDataReader.h"

#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/Thread.h"
#include "kesh-gfx/kesh-vkengine/Handle.h"

#include <atomic>
#include <functional>
#include <vector>

namespace kesh {

class ITransferManager;

// Finishes the uploads of the live client's snapshots on a thread of its own ("TCP Snapshot
// Uploads") and only then publishes each snapshot, so that the thread that decodes the stream
// and builds the snapshots never waits for a copy to the GPU. It holds one snapshot at a
// time: the builder hands over the next one once the last has been published (IsIdle), so the
// snapshots are published in the order they were built.
class SnapshotUploadThread final : public Thread {
public:
    // Called on this thread with each snapshot whose uploads have all finished.
    using Publish = std::function<void(ProfilerDataReader&& snapshot)>;

    SnapshotUploadThread(ITransferManager& transferManager, Publish publish);
    // Finishes and publishes a snapshot still held, then stops the thread.
    ~SnapshotUploadThread() override;

    // Whether the last snapshot handed over has been published.
    bool IsIdle() const { return !holding.load(std::memory_order_acquire); }
    // Hands over a snapshot built with these uploads started and not finished; only while
    // IsIdle (the builder's thread is the only caller).
    void HandOver(ProfilerDataReader snapshot, std::vector<TransferHandle<VertexHandle>> uploads);

private:
    void Run() override;

    ITransferManager& transferManager;
    Publish const publish;
    CriticalSection lock;
    bool handedOver = false;                                   // under the lock
    ProfilerDataReader pendingSnapshot;                        // under the lock
    std::vector<TransferHandle<VertexHandle>> pendingUploads;  // under the lock
    // From the hand-over until the snapshot has been published.
    std::atomic<bool> holding{false};
};

}  // namespace kesh
