#pragma once

#include "kesh-core/Threading/Thread.h"

#include <functional>
#include <memory>

namespace kesh {

// Ends closed sessions off the main thread, so that the window never waits for them: a live
// source still stores the activities that were open when its connection ended, and a store
// unmaps its files. Sessions end in the order handed over, on a thread of its own ("Session
// closer"); what an ended session leaves on disk is removed after that on another ("Session
// remover"), in the same order: a folder of many thousands of files may take minutes to go,
// and the sessions closed meanwhile end without waiting for it.
// HandOver, StopRemovals and the destructor from one thread (the main thread), the rest from
// any.
class SessionCloser final {
public:
    // What a closed session leaves.
    class Closing {
    public:
        virtual ~Closing() = default;
        // Ends the session's sources and store, on the closer's thread.
        virtual void End() = 0;
        // Removes what the session left on disk, on the remover's thread once End returned;
        // returns early once `stopRequested` says so (the viewer quits).
        virtual void Remove(std::function<bool()> const& stopRequested) { (void)stopRequested; }
    };

    SessionCloser();
    // Waits until every session handed over has ended and been removed.
    ~SessionCloser();
    SessionCloser(SessionCloser const&) = delete;
    SessionCloser& operator=(SessionCloser const&) = delete;

    // Returns at once; the threads end and remove the session, then delete it.
    void HandOver(std::unique_ptr<Closing> session);
    // A session handed over has not ended yet (its removal may still be under way after).
    bool IsBusy() const;
    // Waits until every session handed over so far has ended.
    void WaitUntilIdle();
    // A session's removal is under way or waits.
    bool IsRemoving() const;
    // Cuts the removal under way short and deletes the sessions whose removal waits without
    // removing them, and returns once that is done; the sessions that end from now on are
    // deleted unremoved too.
    void StopRemovals();

private:
    class Stage;

    std::unique_ptr<Stage> remover;
    std::unique_ptr<Stage> closer;
};

}  // namespace kesh
