#include "viewer/data/TCP/TCPReadThread.h"

#include "kesh-core/Threading/ScopedLock.h"

#include <utility>

namespace kesh {

namespace {

// Bounds how long the thread takes to notice a stop request.
constexpr int kReadableWaitMillis = 5;
constexpr unsigned int kHeldBackWaitMillis = 50;

}  // namespace

TCPReadThread::TCPReadThread(SocketTCP& connectedSocket, std::function<void()> peerClosedCallback)
    : Thread(String("TCPReadThread")),
      socket(connectedSocket),
      onPeerClosed(std::move(peerClosedCallback)),
      readBuffer(kReadSize) {
    std::vector<uint8_t> first;
    first.reserve(kBufferCapacity);
    received.SwapData(first);
    Start();
}

TCPReadThread::~TCPReadThread() {
    Stop(kWaitForever);
}

std::vector<uint8_t> TCPReadThread::GetAvailableData(std::vector<uint8_t> spare) {
    // The two buffers that take turns keep room for the most either ever holds: a buffer that
    // grew while the decoder fell behind would be copied into fresh memory at each growth,
    // with the reading held up meanwhile, and given back to the system afterwards.
    spare.clear();
    if (spare.capacity() < kBufferCapacity)
        spare.reserve(kBufferCapacity);
    ScopedLock lock(dataLock);
    // Under the lock: bytes appended after the taking trigger the event again, so no
    // wake-up is lost.
    dataTaken.Trigger();
    dataReceived.Reset();
    received.SwapData(spare);
    return spare;
}

void TCPReadThread::Run() {
    while (!IsStopRequested()) {
        if (!socket.WaitForReadable(kReadableWaitMillis))
            continue;
        size_t count = 0;
        SocketTCP::ReadResult const result = socket.Read(readBuffer.data(), readBuffer.size(), count);
        if (result != SocketTCP::ReadResult::Ok) {
            // A failed read is the connection's fault, which the consumer reports as such.
            if (result == SocketTCP::ReadResult::Closed)
                NotePeerClosed();
            else
                peerClosed.store(true, std::memory_order_release);
            socket.Close();
            lastReadResult.store(result, std::memory_order_release);
            dataReceived.Trigger();
            return;
        }
        if (count == 0)
            continue;  // nothing was ready after all

        dataLock.Lock();
        received.WriteBytes(readBuffer.data(), count);
        dataReceived.Trigger();
        bool const heldBack = received.GetWriteLocation() > kMaxUntakenBytes;
        if (heldBack)
            dataTaken.Reset();
        dataLock.Unlock();
        while (heldBack && !dataTaken.WaitForTrigger(kHeldBackWaitMillis)) {
            if (IsStopRequested())
                return;
            // A program that ended while its last bytes wait behind the backlog has ended
            // now, not once they are read.
            if (socket.HasPeerClosed())
                NotePeerClosed();
        }
    }
}

void TCPReadThread::NotePeerClosed() {
    if (peerClosed.exchange(true, std::memory_order_acq_rel))
        return;
    if (onPeerClosed)
        onPeerClosed();
    dataReceived.Trigger();
}

}  // namespace kesh
