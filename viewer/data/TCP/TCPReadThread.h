#pragma once

#include "viewer/data/TCP/BacklogBound.h"
#include "viewer/data/TCP/TCPDataProcessor.h"

#include "kesh-network/Socket/SocketTCP.h"
#include "kesh-core/IO/OutputStreamMemory.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/Thread.h"
#include "kesh-core/Threading/WaitableEvent.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace kesh {

// Receives a live connection's bytes into a buffer that the decoder takes from, on a thread
// of its own ("TCPReadThread"). It reads whatever the decoder's pace, so that the program is
// never held up by a viewer that is reading; the decoder's backlog is bounded instead: past
// kMaxUntakenBytes not yet taken, the records that come are dropped whole and counted
// (BacklogBound), and the log says when dropping begins and how many records went once the
// decoder has caught up or the connection ends.
//
// The thread is the only one that closes the socket: another thread ends the connection
// with Socket::Shutdown, after which the next read reports it closed. When a read fails or
// the connection closes, the thread closes the socket, records the result, triggers the
// data-received event and ends: nothing runs after the connection is gone. That the peer
// has closed its side is known then (HasPeerClosed, and the callback given, called once on
// this thread), while the decoder may still have bytes of it to take.
class TCPReadThread final : public Thread, public ITCPReceivedData {
public:
    static constexpr size_t kReadSize = 256 * 1024;
    // Seconds of the fastest stream: what a decoder that falls behind for a while, as while
    // the machine is busy, catches up on without a loss.
    static constexpr size_t kMaxUntakenBytes = 256 * 1024 * 1024;

    // Starts the thread on the connected socket, which must outlive it; `peerClosed` (may be
    // empty) is called on the thread when it learns that the peer closed its side. Past
    // `maxUntakenBytes` not taken, records are dropped.
    explicit TCPReadThread(SocketTCP& socket, std::function<void()> peerClosed = {},
                           size_t maxUntakenBytes = kMaxUntakenBytes);
    ~TCPReadThread() override;

    // Every byte received since the previous call; `spare`'s storage becomes the next
    // receive buffer, its room kept.
    std::vector<uint8_t> GetAvailableData(std::vector<uint8_t> spare) override;

    // Ok while the connection lasts; Error or Closed once the thread has ended on it.
    SocketTCP::ReadResult GetLastReadResult() const { return lastReadResult.load(std::memory_order_acquire); }
    // The peer closed its side (or the connection broke); bytes it sent may still be untaken.
    bool HasPeerClosed() const { return peerClosed.load(std::memory_order_acquire); }
    // Auto-reset; triggered by every receipt of bytes and by the end of the connection. The
    // consumer waits on it, and others trigger it to wake the consumer.
    WaitableEvent const& GetDataReceivedEvent() const { return dataReceived; }
    // The records dropped so far because the decoder was too far behind.
    uint64_t GetDroppedRecords() const { return droppedRecords.load(std::memory_order_acquire); }

private:
    void Run() override;
    void NotePeerClosed();
    // Logs the records dropped since dropping last began, if any.
    void LogDroppedSpell();

    SocketTCP& socket;
    CriticalSection dataLock;
    OutputStreamMemory received;  // guarded by dataLock
    BacklogBound backlog;         // guarded by dataLock
    size_t const bufferCapacity;  // reserved ahead in each receive buffer: the bound and a read
    WaitableEvent dataReceived;
    // Dropping records since the first of droppedBefore; on this thread only.
    bool dropping = false;
    uint64_t droppedBefore = 0;
    std::atomic<uint64_t> droppedRecords{0};
    std::atomic<SocketTCP::ReadResult> lastReadResult{SocketTCP::ReadResult::Ok};
    std::atomic<bool> peerClosed{false};
    std::function<void()> const onPeerClosed;
    std::vector<uint8_t> readBuffer;
};

}  // namespace kesh
