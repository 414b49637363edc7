#include "viewer/data/TCP/TCPReadThread.h"

#include "kesh-core/Threading/ScopedLock.h"

namespace kesh {

namespace {

// Bounds how long the thread takes to notice a stop request.
constexpr int kReadableWaitMillis = 5;
constexpr unsigned int kHeldBackWaitMillis = 50;

}  // namespace

TCPReadThread::TCPReadThread(SocketTCP& connectedSocket)
    : Thread(String("TCPReadThread")), socket(connectedSocket), readBuffer(kReadSize) {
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
        }
    }
}

}  // namespace kesh
