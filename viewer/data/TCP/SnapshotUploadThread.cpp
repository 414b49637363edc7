/*
 * Passes a built snapshot from the decoding thread to this one, waits there for its uploads and
 * then publishes it. HandOver fills a single slot under the lock and wakes Run, which empties the
 * slot and does the slow work outside the lock.
 */
#include "viewer/data/TCP/SnapshotUploadThread.h"

#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkengine/ITransferManager.h"

#include <utility>

namespace kesh {

SnapshotUploadThread::SnapshotUploadThread(ITransferManager& transfers, Publish publishSnapshot)
    : Thread(String("TCP Snapshot Uploads")), transferManager(transfers), publish(std::move(publishSnapshot)) {
    Start();
}

SnapshotUploadThread::~SnapshotUploadThread() {
    Stop(kWaitForever);
}

void SnapshotUploadThread::HandOver(ProfilerDataReader snapshot, std::vector<TransferHandle<VertexHandle>> uploads) {
    // Set before the slot is filled: set afterwards, it could overwrite the false that Run stores
    // after a quick publication, and IsIdle would then stay false.
    holding.store(true, std::memory_order_release);
    {
        ScopedLock guard(lock);
        pendingSnapshot = std::move(snapshot);
        pendingUploads = std::move(uploads);
        handedOver = true;
    }
    GetWakeEvent().Trigger();
}

void SnapshotUploadThread::Run() {
    for (;;) {
        ProfilerDataReader snapshot;
        std::vector<TransferHandle<VertexHandle>> uploads;
        bool taken = false;
        {
            ScopedLock guard(lock);
            if (handedOver) {
                snapshot = std::move(pendingSnapshot);
                uploads = std::move(pendingUploads);
                // A moved-from snapshot may still hold something, so the slot is emptied outright.
                pendingSnapshot = ProfilerDataReader();
                pendingUploads.clear();
                handedOver = false;
                taken = true;
            }
        }
        if (taken) {
            // Each gives back the destination buffer that the build took from its handle.
            for (TransferHandle<VertexHandle> const& upload : uploads)
                transferManager.FinishTransfer(upload);
            uploads.clear();
            publish(std::move(snapshot));
            // Cleared only after publishing, so the builder can't hand over a newer snapshot that
            // overtakes this one.
            holding.store(false, std::memory_order_release);
            continue;
        }
        // A snapshot handed over before the stop was asked for has been published above.
        if (IsStopRequested())
            return;
        GetWakeEvent().WaitForTrigger();
    }
}

}  // namespace kesh
