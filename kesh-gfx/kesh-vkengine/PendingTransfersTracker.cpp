/*
 * Keeps submitted transfer commands in a doubly linked list and sums their bytes. Track appends
 * and then trims from the oldest end, while Untrack and Clear only unlink. Unlink is the single
 * place where a command leaves the list and its bytes leave the sum.
 */
#include "kesh-gfx/kesh-vkengine/PendingTransfersTracker.h"

#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-gfx/kesh-vkengine/AsyncTransferCommand.h"
#include "kesh-gfx/kesh-vkll/Device/VulkanCommandPool.h"

#include <cassert>

namespace kesh {

void PendingTransfersTracker::Track(AsyncTransferCommand& command) {
    // The test against oldest catches a command tracked alone, whose links are both null.
    assert(command.next == nullptr && command.previous == nullptr && oldest != &command && "tracked twice");
    command.previous = newest;
    if (newest != nullptr)
        newest->next = &command;
    else
        oldest = &command;
    newest = &command;
    ++count;
    pendingBytes += command.GetByteTotal();
    // The new command itself can be trimmed: at the default budget of 268435456, one of 300000000
    // bytes is waited for before Track returns.
    TrimPendingTransfers();
}

void PendingTransfersTracker::TrimPendingTransfers() {
    while (pendingBytes > budget && oldest != nullptr) {
        AsyncTransferCommand& command = *oldest;
        // Only submitted commands are tracked, so this never returns 0; 1 means another
        // thread waited for it and will untrack it.
        if (command.WaitForReady() != 2)
            return;
        Unlink(command);
        ScopedLock const transferLock(command.GetTransferPool().lock);
        ScopedLock const destinationLock(command.GetDestinationPool().lock);
        command.ReleaseResources();
    }
}

void PendingTransfersTracker::Untrack(AsyncTransferCommand& command) {
    for (AsyncTransferCommand* tracked = oldest; tracked != nullptr; tracked = tracked->next) {
        if (tracked == &command) {
            Unlink(command);
            return;
        }
    }
    assert(false && "untracking a command that is not tracked");
}

void PendingTransfersTracker::Clear() {
    while (oldest != nullptr)
        Unlink(*oldest);
}

void PendingTransfersTracker::Unlink(AsyncTransferCommand& command) {
    if (command.previous != nullptr)
        command.previous->next = command.next;
    else
        oldest = command.next;
    if (command.next != nullptr)
        command.next->previous = command.previous;
    else
        newest = command.previous;
    command.next = nullptr;
    command.previous = nullptr;
    --count;
    // GetByteTotal must still give the value that Track added, or the unsigned sum drifts.
    pendingBytes -= command.GetByteTotal();
}

}  // namespace kesh
