#pragma once

#include "viewer/state/Action.h"
#include "viewer/state/AppState.h"
#include "viewer/state/StateMailbox.h"

#include "kesh-core/String.h"
#include "kesh-core/Tasks/SharedPromiseState.h"
#include "kesh-core/Threading/CriticalSection.h"
#include "kesh-core/Threading/Thread.h"

#include <deque>
#include <memory>

namespace kesh {

class HotPath;
class ProfilerData;
class ProfilerDataServer;

// Told on the state controller's thread after every publication of a state. It only marks
// work for the main thread as pending (the application's async updater), which then takes
// the newest state from the controller's main-thread mailbox; several notifications before
// the main thread runs may give one update.
class ObserverAppState {
public:
    virtual void AppStatePublished() = 0;

protected:
    ~ObserverAppState() = default;
};

// The thread of an open session that owns the working AppState: the only place where the
// state changes. Any thread queues actions; the thread applies them in queue order, follows
// the data source (what is visible, its newest read snapshot, its state, the data clock),
// freezes the timeline when the source stops delivering, grows channel rows to their nesting
// depth, runs hot paths on the task pool, and publishes a copy of the state to the main
// thread's and the render thread's mailboxes after every pass. A pass starts after an action
// is queued, or after 50 ms at most.
//
// The store and the source outlive the controller. The owner starts the thread, and stops it
// before deleting the controller (the destructor stops it too).
class StateController final : public Thread {
public:
    // Publishes the first state into both mailboxes and takes it there, so that both
    // consumers find a state before the thread runs; the thread is not started.
    StateController(ProfilerData& data, ProfilerDataServer& server, ObserverAppState& updater, String sessionName);
    ~StateController() override;

    // Any thread. Applied once, on the controller's thread, after every action queued before.
    void QueueAction(std::unique_ptr<Action> action);

    // Each read by its one consumer thread only.
    StateMailbox& GetUIMailbox() { return uiMailbox; }
    StateMailbox& GetRenderMailbox() { return renderMailbox; }

private:
    using HotPathPromise = SharedPromiseState<std::shared_ptr<HotPath>>;

    void Run() override;

    void ApplyQueuedActions();
    void MeasureClockOffset();
    // The end of the window the timeline shows: its fixed end, or the data clock's now.
    Time GetViewEnd() const;
    void SendVisibilityFilter();
    void FollowDataServer();
    void GrowChannelRows();
    // False while a hot path is still being computed.
    bool CollectHotPath();
    void StartHotPath();
    void ReleaseHotPath();
    void Publish();

    ProfilerData& data;
    ProfilerDataServer& server;
    ObserverAppState& updater;
    AppState working;
    StateMailbox uiMailbox;
    StateMailbox renderMailbox;
    // Guards `queue` only; actions are applied after they were taken out of it.
    CriticalSection lock;
    std::deque<std::unique_ptr<Action>> queue;
    // The running or finished computation not taken yet; only the controller's thread.
    std::shared_ptr<HotPathPromise> pendingHotPath;
};

}  // namespace kesh
