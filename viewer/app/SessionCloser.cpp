#include "viewer/app/SessionCloser.h"

#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/ScopedLock.h"
#include "kesh-core/Threading/WaitableEvent.h"

#include <malloc.h>

#include <atomic>
#include <deque>
#include <utility>

namespace kesh {

// A thread that takes the sessions handed to it one by one, in order, through its step.
class SessionCloser::Stage final : public Thread {
public:
    using Step = std::function<void(std::unique_ptr<Closing>)>;

    Stage(String const& threadName, Step sessionStep) : Thread(threadName), step(std::move(sessionStep)) {
        idle.Trigger();
    }
    ~Stage() override {
        WaitUntilIdle();
        Stop(kWaitForever);
    }

    void Add(std::unique_ptr<Closing> session) {
        {
            ScopedLock const hold(lock);
            busy.fetch_add(1, std::memory_order_acq_rel);
            idle.Reset();
            pending.push_back(std::move(session));
        }
        // Started with the first session: most runs of the program close none.
        Start();
        GetWakeEvent().Trigger();
    }
    bool IsBusy() const { return busy.load(std::memory_order_acquire) > 0; }
    void WaitUntilIdle() {
        while (IsBusy())
            idle.WaitForTrigger(50);
    }
    // From here on every session is taken without its step.
    void Skip() { skipping.store(true, std::memory_order_release); }
    bool IsSkipping() const { return skipping.load(std::memory_order_acquire); }

private:
    void Run() override {
        while (!IsStopRequested()) {
            std::unique_ptr<Closing> next;
            {
                ScopedLock const hold(lock);
                if (!pending.empty()) {
                    next = std::move(pending.front());
                    pending.pop_front();
                }
            }
            if (next == nullptr) {
                GetWakeEvent().WaitForTrigger(50);
                continue;
            }
            if (!IsSkipping())
                step(std::move(next));
            next.reset();
            ScopedLock const hold(lock);
            if (busy.fetch_sub(1, std::memory_order_acq_rel) == 1)
                idle.Trigger();
        }
    }

    Step const step;
    CriticalSection lock;
    std::deque<std::unique_ptr<Closing>> pending;  // guarded by lock
    // Handed over and not yet deleted.
    std::atomic<int> busy{0};
    WaitableEvent idle{true};
    std::atomic<bool> skipping{false};
};

SessionCloser::SessionCloser() {
    remover = std::make_unique<Stage>(String("Session remover"), [this](std::unique_ptr<Closing> session) {
        session->Remove([this] { return remover->IsSkipping(); });
    });
    closer = std::make_unique<Stage>(String("Session closer"), [this](std::unique_ptr<Closing> session) {
        session->End();
        remover->Add(std::move(session));
        // A session's memory was freed in many small pieces (a million open activities are
        // some thirty thousand blocks) that the allocator would keep for the process: handed
        // back, the viewer's resident size after a close is about that before the session.
        malloc_trim(0);
    });
}

SessionCloser::~SessionCloser() {
    // The closer hands to the remover until it has ended.
    closer.reset();
    remover.reset();
}

void SessionCloser::HandOver(std::unique_ptr<Closing> session) {
    if (session != nullptr)
        closer->Add(std::move(session));
}

bool SessionCloser::IsBusy() const {
    return closer->IsBusy();
}

void SessionCloser::WaitUntilIdle() {
    closer->WaitUntilIdle();
}

bool SessionCloser::IsRemoving() const {
    return remover->IsBusy();
}

void SessionCloser::StopRemovals() {
    remover->Skip();
    remover->WaitUntilIdle();
}

}  // namespace kesh
