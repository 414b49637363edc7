#pragma once

#include "VeApi/IVeApiSamplingServer.h"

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
    // Ends the session first, then drops the monitors.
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
    bool DeleteSession() override;
    bool GetSymbols(char8_t const* request, uint64_t requestSize, char8_t* buffer, uint64_t& size) override;

    // In a child made by fork(), which doesn't have the session's thread: the session is let
    // go of without waiting for that thread, and the child has none. Its output went with the
    // instance's outputs; its channels and counters stay.
    void ForgetSessionInForkedChild();

private:
    struct Pimpl;
    std::unique_ptr<Pimpl> pimpl;
};

}  // namespace kesh
