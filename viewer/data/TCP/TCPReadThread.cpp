#include "viewer/data/TCP/TCPReadThread.h"

#include "VeApi/NetworkMessageLayout.h"
#include "kesh-core/Logging/Logger.h"
#include "kesh-core/Threading/ScopedLock.h"

#include <utility>

namespace kesh {

namespace {

// Bounds how long the thread takes to notice a stop request.
constexpr int kReadableWaitMillis = 5;

}  // namespace

TCPReadThread::TCPReadThread(SocketTCP& connectedSocket, std::function<void()> peerClosedCallback,
                             size_t maxUntakenBytes)
    : Thread(String("TCPReadThread")),
      socket(connectedSocket),
      backlog(maxUntakenBytes),
      bufferCapacity(maxUntakenBytes + kReadSize + NetworkMessages::kMaxRecordSize),
      onPeerClosed(std::move(peerClosedCallback)),
      readBuffer(kReadSize) {
    std::vector<uint8_t> first;
    first.reserve(bufferCapacity);
    received.SwapData(first);
    Start();
}

TCPReadThread::~TCPReadThread() {
    Stop(kWaitForever);
}

std::vector<uint8_t> TCPReadThread::GetAvailableData(std::vector<uint8_t> spare) {
    // The two buffers that take turns keep their room, as much as the bound lets the decoder
    // fall behind: the system backs it with memory only as far as bytes are written. A buffer
    // that had to grow would be copied into fresh memory with the reading held up meanwhile,
    // up to the bound's 256 MiB at once: on a busy machine, for longer than the program waits
    // for a viewer that takes nothing.
    spare.clear();
    if (spare.capacity() < bufferCapacity)
        spare.reserve(bufferCapacity);
    ScopedLock lock(dataLock);
    // Under the lock: bytes appended after the taking trigger the event again, so no
    // wake-up is lost.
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
            LogDroppedSpell();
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
        uint64_t const droppedNow = backlog.Append(readBuffer.data(), count, received);
        bool const caughtUp = received.GetWriteLocation() < backlog.GetBound();
        dataReceived.Trigger();
        dataLock.Unlock();
        if (droppedNow > 0) {
            droppedRecords.fetch_add(droppedNow, std::memory_order_acq_rel);
            if (!dropping) {
                dropping = true;
                droppedBefore = droppedRecords.load(std::memory_order_relaxed) - droppedNow;
                Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "The viewer's decoding is ",
                                         backlog.GetBound() / (1024 * 1024),
                                         " MiB behind the connection: dropping records until it catches up.");
            }
        } else if (dropping && caughtUp) {
            LogDroppedSpell();
        }
    }
    LogDroppedSpell();
}

void TCPReadThread::LogDroppedSpell() {
    if (!dropping)
        return;
    dropping = false;
    Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, "The viewer dropped ",
                             droppedRecords.load(std::memory_order_relaxed) - droppedBefore,
                             " records while its decoding was behind the connection.");
}

void TCPReadThread::NotePeerClosed() {
    if (peerClosed.exchange(true, std::memory_order_acq_rel))
        return;
    if (onPeerClosed)
        onPeerClosed();
    dataReceived.Trigger();
}

}  // namespace kesh
