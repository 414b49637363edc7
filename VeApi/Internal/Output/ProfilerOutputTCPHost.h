#pragma once

#include "VeApi/Internal/Output/Internal/NetworkMessages.h"
#include "VeApi/Internal/Output/ProfilerOutput.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace kesh {

class Instance;
class SocketTCP;
class TCPHostThread;
enum class ListenScope : uint8_t;

// The live output: while it runs, a host thread announces the program on the network and
// streams every event to the one viewer connected to it. Without a viewer an event costs one
// test. The event operations are called from any thread; Start and Stop by the instance.
class ProfilerOutputTCPHost final : public ProfilerOutput {
public:
    // The application name is cut to its first 64 bytes; null is an empty name. The scope
    // chooses the interfaces on which the viewers' port listens.
    ProfilerOutputTCPHost(Instance& owner, uint16_t outputID, char const* name, ListenScope scope);
    ~ProfilerOutputTCPHost() override;

    // Opens the viewers' port ahead of Start, so that its number is known while the output
    // waits to start: a viewer that connects meanwhile is taken once it starts. False, with an
    // error line, when the port can't be opened.
    bool Listen();
    // False, with a warning, while running; false when the host cannot start (its own error).
    bool Start() override;
    // Says bye to the viewers; returns no sooner than 100 ms later, and in bounded time even
    // with a viewer that stopped reading.
    void Stop() override;

    // In a child made by fork(): lets go of the parent's sockets without a word to its viewer.
    // The output is never destroyed after this (the host thread it would wait for is the
    // parent's).
    void ForgetInForkedChild();

    // The listening port while running or listening ahead, else empty.
    std::optional<uint16_t> GetServerPort() const;

    void CounterAdded(Counter const& counter) override;
    void CounterValueChanged(Counter const& counter, float value, Time const& time) override;
    void ActivityChannelAdded(ActivityChannel const& channel) override;
    void ActivityStarted(ActivityChannel const& channel, Activity const& activity) override;
    void ActivityStopped(ActivityChannel const& channel, Activity const& activity) override;
    void FlowAdded(Flow const& flow) override;
    void MarkerAdded(char const* text, Time const& time) override;

private:
    Instance& instance;
    ListenScope const scope;
    char appName[NetworkMessages::kMaxDatagramNameSize + 1] = {};
    // The port Listen opened, until Start hands it to the host thread.
    std::unique_ptr<SocketTCP> listenSocket;
    std::unique_ptr<TCPHostThread> hostThread;
};

}  // namespace kesh
