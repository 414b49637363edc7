#pragma once

#include "VeApi/IVeApiSamplingServer.h"

#include <chrono>
#include <memory>

namespace kesh {

class Instance;

// The library's sampling service: validates requests, looks processes up in the system
// monitor's list and formats the JSON texts; the monitors do the listing and a SamplerThread
// the sampling. Owned by the instance, which builds it on first use. No lock: the host calls
// one operation at a time. No exception leaves an operation.
class SamplingServer final : public IVeApiSamplingServer {
public:
    explicit SamplingServer(Instance& owner);
    // Ends the session first, waits for a deleted one's destruction, then drops the monitors.
    ~SamplingServer();
    SamplingServer(SamplingServer const&) = delete;
    SamplingServer& operator=(SamplingServer const&) = delete;

    // Refreshes the process list that the other operations look processes up in.
    bool GetProcesses(char8_t* buffer, uint64_t& size) override;
    // Keeps a monitor of the process between calls, so CPU use is measured across calls: the
    // first call for a process reports 0 for every thread.
    bool GetThreads(uint64_t processID, char8_t* buffer, uint64_t& size) override;
    uint16_t PostSession(char8_t* buffer, uint64_t& size, uint16_t* port) override;
    bool GetSessionStats(char8_t* buffer, uint64_t& size) override;
    // Returns at once: the session's thread ends after its pass under way, and its output's
    // removal from the instance, bye to its viewer, and the removal of the session's channels
    // and counters go on on a thread of their own. The next session's thread, and the server's
    // end, wait for them; the next PostSession doesn't.
    bool DeleteSession() override;
    bool GetSymbols(char8_t const* request, uint64_t requestSize, char8_t* buffer, uint64_t& size) override;

    // Around fork(), before the instance's own locks: a deleted session is destroyed on a
    // thread of its own, which the copy must not catch halfway.
    void LockForFork();
    void UnlockAfterFork();
    // In a child made by fork(), which doesn't have the session's thread: the session is let
    // go of without waiting for that thread, and the child has none. Its output went with the
    // instance's outputs; its channels and counters stay. A session deleted but not yet
    // destroyed is let go of too, its output's sockets closed.
    void ForgetSessionInForkedChild();
    // At the process's exit, when the instance is never destroyed: waits until `deadline` at
    // most for a deleted session's output to say bye and its rows to go, then for the thread
    // that did so to return.
    void FinishClosingAtExit(std::chrono::steady_clock::time_point deadline);

private:
    struct Pimpl;
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
