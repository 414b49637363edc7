#pragma once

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
// of its own ("TCPReadThread"). Above 16 MiB not yet taken it stops reading until the
// decoder takes them, so a slow viewer slows the sender instead of growing its memory.
//
// The thread is the only one that closes the socket: another thread ends the connection
// with Socket::Shutdown, after which the next read reports it closed. When a read fails or
// the connection closes, the thread closes the socket, records the result, triggers the
// data-received event and ends: nothing runs after the connection is gone. That the peer
// has closed its side is known sooner: also while the thread holds back, with the peer's last
// bytes still unread (HasPeerClosed, and the callback given, called once on this thread).
// The peer's close travels behind its bytes, so it is seen then only when the bytes left
// unread fit in the kernel's receive window.
class TCPReadThread final : public Thread, public ITCPReceivedData {
public:
    static constexpr size_t kReadSize = 256 * 1024;
    static constexpr size_t kMaxUntakenBytes = 16 * 1024 * 1024;
    // Room for the most a receive buffer ever holds: a read past the hold-back limit.
    static constexpr size_t kBufferCapacity = kMaxUntakenBytes + kReadSize;

    // Starts the thread on the connected socket, which must outlive it; `peerClosed` (may be
    // empty) is called on the thread when it learns that the peer closed its side.
    explicit TCPReadThread(SocketTCP& socket, std::function<void()> peerClosed = {});
    ~TCPReadThread() override;

    // Every byte received since the previous call; `spare`'s storage becomes the next
    // receive buffer, with room for kBufferCapacity bytes. Lets a held-back reader go on.
    std::vector<uint8_t> GetAvailableData(std::vector<uint8_t> spare) override;

    // Ok while the connection lasts; Error or Closed once the thread has ended on it.
    SocketTCP::ReadResult GetLastReadResult() const { return lastReadResult.load(std::memory_order_acquire); }
    // The peer closed its side (or the connection broke); bytes it sent may still be unread.
    bool HasPeerClosed() const { return peerClosed.load(std::memory_order_acquire); }
    // Auto-reset; triggered by every receipt of bytes and by the end of the connection. The
    // consumer waits on it, and others trigger it to wake the consumer.
    WaitableEvent const& GetDataReceivedEvent() const { return dataReceived; }

private:
    void Run() override;
    void NotePeerClosed();

    SocketTCP& socket;
    CriticalSection dataLock;
    OutputStreamMemory received;  // guarded by dataLock
    WaitableEvent dataReceived;
    WaitableEvent dataTaken;
    std::atomic<SocketTCP::ReadResult> lastReadResult{SocketTCP::ReadResult::Ok};
    std::atomic<bool> peerClosed{false};
    std::function<void()> const onPeerClosed;
    std::vector<uint8_t> readBuffer;
};

}  // namespace kesh
