#pragma once

#include "kesh-core/String.h"
#include "kesh-core/Threading/WaitableEvent.h"

#include <atomic>
#include <cstdint>
#include <thread>

namespace kesh {

// Base of every worker thread. A subclass implements Run, which polls IsStopRequested at
// least after each wake-up or time-out of the wake event and returns once it is set. Stop
// asks the thread to end and joins it; a thread is never cancelled. A subclass's destructor
// (or its owner) stops the thread before this part is destroyed. A stopped thread may be
// started again. Start, TryStop and Stop from any thread but the thread itself.
class Thread {
public:
    // Callers that must not give up pass this (about 49.7 days).
    static constexpr unsigned int kWaitForever = 0xFFFFFFFF;

    virtual ~Thread();
    Thread(Thread const&) = delete;
    Thread& operator=(Thread const&) = delete;

    // Starts the thread unless it runs. A failure of the platform to create a thread
    // propagates as std::system_error.
    void Start();
    bool IsRunning() const { return running.load(std::memory_order_acquire); }
    bool IsStopRequested() const { return stopRequested.load(std::memory_order_acquire); }
    // The full name; the operating system's copy may be cut short.
    String const& GetName() const { return name; }

    // Asks the thread to end and waits at most about that long; true when it has ended and
    // was joined. With 0 and a running thread, returns false at once without asking.
    bool TryStop(unsigned int milliseconds);
    // Like TryStop; a thread that does not end in time is logged and then waited for until
    // it ends. Returns what TryStop returned; afterwards the thread is always joined.
    bool Stop(unsigned int milliseconds);

protected:
    explicit Thread(String threadName);

    // The body of the thread; returns when the thread should end.
    virtual void Run() = 0;
    // Auto-reset. Run waits on it between passes of work; other threads trigger it to wake
    // the thread early, and a stop request triggers it.
    WaitableEvent const& GetWakeEvent() const { return wakeEvent; }

private:
    void ThreadFunc();
    void JoinIfEnded();

    String const name;
    std::thread platformThread;
    // The running thread's own handle, to recognise a call from the thread itself.
    std::atomic<uint64_t> handle{0};
    std::atomic<bool> running{false};
    std::atomic<bool> stopRequested{false};
    WaitableEvent wakeEvent;
};

}  // namespace kesh
