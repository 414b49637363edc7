#pragma once

#include <cstdint>

namespace kesh {

class AsyncTransferCommand;

// Bounds the bytes that submitted but unfinished uploads hold: past its budget it waits for
// the oldest commands and releases their command buffers and kept handles (their staging
// memory above all) early. The commands stay where their owner keeps them; the tracker only
// links them, oldest first, through their own links. It has no lock: its owner's lock
// guards every call, and a trim waits for the device while that lock is held.
class PendingTransfersTracker {
public:
    static constexpr uint64_t kDefaultBudget = 268435456;

    explicit PendingTransfersTracker(uint64_t limit = kDefaultBudget) : budget(limit) {}
    PendingTransfersTracker(PendingTransfersTracker const&) = delete;
    PendingTransfersTracker& operator=(PendingTransfersTracker const&) = delete;

    // Appends a submitted command at the newest end, then trims.
    void Track(AsyncTransferCommand& command);
    // While the pending bytes are over the budget, waits for the oldest command and
    // releases it. Stops at a command that another thread is already waiting for: that
    // thread untracks it.
    void TrimPendingTransfers();
    // Unlinks a tracked command that its caller has just waited for.
    void Untrack(AsyncTransferCommand& command);
    // Unlinks every command without waiting.
    void Clear();

    uint64_t GetBudget() const { return budget; }
    uint64_t GetCount() const { return count; }
    uint64_t GetPendingBytes() const { return pendingBytes; }

private:
    void Unlink(AsyncTransferCommand& command);

    uint64_t budget;
    uint64_t count = 0;
    AsyncTransferCommand* oldest = nullptr;
    AsyncTransferCommand* newest = nullptr;
    uint64_t pendingBytes = 0;
};

}  // namespace kesh
