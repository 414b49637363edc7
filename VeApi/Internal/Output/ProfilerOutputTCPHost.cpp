/*
 * Feeds the profiler's events to a host thread that serves a viewer over TCP. Each event method
 * packs its data into a message and queues it through hostThread, which is set from a successful
 * Start until Stop and is dereferenced without a test, so events may come only between the two.
 * Listen is an optional step ahead of Start: it opens the port early and keeps it in listenSocket,
 * and Start passes that socket on to the host thread.
 */
#include "VeApi/Internal/Output/ProfilerOutputTCPHost.h"

#include "VeApi/Internal/Activity.h"
#include "VeApi/Internal/ActivityChannel.h"
#include "VeApi/Internal/Counter.h"
#include "VeApi/Internal/Flow.h"
#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Output/Internal/SocketTCP.h"
#include "VeApi/Internal/Output/Internal/TCPHostThread.h"
#include "VeApi/Internal/TextLimit.h"

#include <mutex>

namespace kesh {

using namespace NetworkMessages;

ProfilerOutputTCPHost::ProfilerOutputTCPHost(Instance& owner, uint16_t outputID, char const* name,
                                             ListenScope listenScope)
    : ProfilerOutput(outputID), instance(owner), scope(listenScope) {
    CopyLimitedUTF8(appName, kMaxDatagramNameSize, name);
}

ProfilerOutputTCPHost::~ProfilerOutputTCPHost() = default;

bool ProfilerOutputTCPHost::Listen() {
    // Nothing to open twice: the port is either waiting in listenSocket or belongs to the running
    // host thread.
    if (listenSocket || hostThread)
        return true;
    // Port "0" lets the system pick a free one, so its number has to be read back through
    // GetServerPort.
    listenSocket = SocketTCP::CreateServerSocket("0", 1, scope);
    if (!listenSocket)
        LogHook::Print(LogSeverity::Error, "Failed opening the TCP output's port: ", Socket::GetLastErrorMessage());
    return listenSocket != nullptr;
}

bool ProfilerOutputTCPHost::Start() {
    if (hostThread) {
        LogHook::Print(LogSeverity::Warning, "Failed starting TCP output, it is already running.");
        return false;
    }
    // Without an earlier Listen, listenSocket is null here and the host thread gets no open port
    // to take over.
    hostThread = TCPHostThread::Create(instance, appName, TCPHostThread::kDefaultWriteStallLimitMillis, scope,
                                       std::move(listenSocket));
    if (!hostThread)
        return false;
    SetRunning(true);
    return true;
}

void ProfilerOutputTCPHost::Stop() {
    // Leaves hostThread null, so that a later Listen or Start gets past its check. Harmless when
    // nothing is running.
    hostThread.reset();
    SetRunning(false);
}

void ProfilerOutputTCPHost::ForgetInForkedChild() {
    // Neither pointer is reset, so neither object is destroyed here, and if the parent's host was
    // running, a Start in the child still finds hostThread set and refuses.
    if (listenSocket)
        listenSocket->CloseOwnDescriptor();
    if (hostThread)
        hostThread->ForgetInForkedChild();
    SetRunning(false);
}

std::optional<uint16_t> ProfilerOutputTCPHost::GetServerPort() const {
    // Before Start the socket itself is asked for its port, afterwards the host thread.
    if (listenSocket)
        return TCPHostThread::ReadPort(*listenSocket);
    if (!hostThread)
        return std::nullopt;
    return hostThread->GetServerPort();
}

void ProfilerOutputTCPHost::CounterAdded(Counter const& counter) {
    hostThread->QueueForWrite(TCPCounterAdded{counter.GetID(), counter.GetColor()}, counter.GetName().GetView(),
                              true);
}

// In the setting thread's own lane: threads that set one counter at once would all contend
// for the shared lane. A value that the host takes ahead of its counter's announcement waits
// there until the announcement has gone.
void ProfilerOutputTCPHost::CounterValueChanged(Counter const& counter, float value, Time const& time) {
    hostThread->QueueForWrite(TCPCounterValueChanged{counter.GetID(), time, value}, std::string_view(), false);
}

void ProfilerOutputTCPHost::ActivityChannelAdded(ActivityChannel const& channel) {
    // In the channel's lane, ahead of its activities: from any other lane the host may send
    // the channel's first records before the viewer knows the channel.
    std::lock_guard channelGuard(channel.GetLock());
    hostThread->QueueForChannel(TCPActivityChannelAdded{channel.GetID(), channel.GetColor()},
                                channel.GetName().GetView(), channel.GetID());
}

void ProfilerOutputTCPHost::ActivityStarted(ActivityChannel const& channel, Activity const& activity) {
    hostThread->QueueActivityStarted(channel, activity);
}

void ProfilerOutputTCPHost::ActivityStopped(ActivityChannel const& channel, Activity const& activity) {
    hostThread->QueueActivityStopped(channel, activity);
}

void ProfilerOutputTCPHost::FlowAdded(Flow const& flow) {
    hostThread->QueueForWrite(TCPFlowAdded{flow.GetStartTime(), flow.GetStopTime(), flow.GetStartChannelID(),
                                           flow.GetStopChannelID(), flow.GetStartStackLevel(),
                                           flow.GetStopStackLevel()},
                              std::string_view(), false);
}

void ProfilerOutputTCPHost::MarkerAdded(char const* text, Time const& time) {
    TCPMarkerAdded marker{time, {}};
    // The text travels inside the message, cut to kMaxMarkerTextSize, so the separate text that a
    // counter's name uses stays empty.
    CopyLimitedUTF8(marker.text, kMaxMarkerTextSize, text);
    hostThread->QueueForWrite(marker, std::string_view(), false);
}

}  // namespace kesh
