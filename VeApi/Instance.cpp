#include "VeApi/Instance.h"

#include "VeApi/Internal/ActivityChannel.h"
#include "VeApi/Internal/Counter.h"
#include "VeApi/Internal/EventClock.h"
#include "VeApi/Internal/Identifiers.h"
#include "VeApi/Internal/LogHook.h"
#include "VeApi/Internal/Output/InstanceVisitor.h"
#include "VeApi/Internal/Output/Internal/SocketTCP.h"
#include "VeApi/Internal/Output/ProfilerOutputGoogleTrace.h"
#include "VeApi/Internal/Output/ProfilerOutputTCPHost.h"
#include "VeApi/Internal/Sampling/SamplingServer.h"
#include "VeApi/Internal/TextLimit.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace kesh {
namespace {

// The stack level of a flow end: the innermost open activity, counted from 0.
uint8_t GetStackLevel(ActivityChannel const& channel) {
    uint8_t const numLive = channel.GetNumLiveActivities();
    return numLive == 0 ? 0 : numLive - 1;
}

// Outputs that a forked child let go of, and a trace output whose writer was blocked at the
// process's end: never destroyed, since each would wait for a thread that doesn't come, and
// kept where a leak check finds them.
std::vector<std::unique_ptr<ProfilerOutput>>& GetForgottenOutputs() {
    static auto* const forgotten = new std::vector<std::unique_ptr<ProfilerOutput>>;
    return *forgotten;
}

// The instances that exist, for the threads that end.
struct LiveInstances {
    std::mutex lock;
    std::vector<Instance*> instances;
};

LiveInstances& GetLiveInstances() {
    // Never destroyed: threads may end after the library's static objects are gone.
    alignas(LiveInstances) static std::byte storage[sizeof(LiveInstances)];
    static LiveInstances* const live = new (storage) LiveInstances;
    return *live;
}

// Set on a thread once it binds a channel. The system reuses the handles of ended threads,
// and a thread's handle is what its binding goes by: the binding ends with the thread.
struct ThreadBindingsEnd {
    bool bound = false;
    ~ThreadBindingsEnd() {
        if (bound)
            Instance::EndThreadBindings(ThreadID::GetCurrentThreadID());
    }
};

thread_local ThreadBindingsEnd threadBindingsEnd;

}  // namespace

Instance::Instance() : eventLock(ownEventLock) {
    Created();
}

Instance::Instance(SharedMutex& externalEventLock) : eventLock(externalEventLock) {
    Created();
}

void Instance::Created() {
    // Room for the usual number of threads without growing under the spin lock.
    threadChannels.bindings.reserve(64);
    {
        LiveInstances& live = GetLiveInstances();
        std::lock_guard guard(live.lock);
        live.instances.push_back(this);
    }
    LogHook::Print(LogSeverity::Info, "VeApi Instance created.");
}

Instance::~Instance() {
    {
        // No ending thread touches the bindings from here on.
        LiveInstances& live = GetLiveInstances();
        std::lock_guard guard(live.lock);
        std::erase(live.instances, this);
    }
    // A sampling session feeds the instance from its own thread: it ends before anything it
    // uses goes.
    samplingServer.reset();
    if (exitDeadline && outputs.trace != nullptr)
        outputs.trace->CompleteBy(*exitDeadline);
    Time const now = EventClock::Get().Now();
    OutputSlots const slots = GetOutputSlots();
    for (auto const& [id, channel] : channels.map)
        channel->StopAllActivities(now, slots);
    LogHook::Print(LogSeverity::Info, "VeApi Instance destroyed.");

    // The output threads could still use the instance's state: they end before it goes. The
    // trace file first: it is complete whatever time a viewer that reads on is given.
    if (exitDeadline && outputs.trace != nullptr && !outputs.trace->CompleteAtExit(*exitDeadline))
        GetForgottenOutputs().push_back(std::move(outputs.trace));
    outputs.trace.reset();
    outputs.tcp.reset();
    threadChannels.bindings.clear();
    flows.map.clear();
    channels.map.clear();
    counters.map.clear();
}

std::optional<uint16_t> Instance::DrawIdentifier() {
    // A compare-and-swap instead of an add: an exhausted sequence stays at 0xFFFF, so it never
    // wraps onto identifiers that are still in use.
    uint16_t id = nextID.load(std::memory_order_relaxed);
    do {
        if (id == kInvalidID) {
            LogHook::Print(LogSeverity::Error,
                           "Failed adding, every identifier for outputs, counters and channels is used up.");
            return std::nullopt;
        }
    } while (!nextID.compare_exchange_weak(id, id + 1, std::memory_order_relaxed));
    return id;
}

ProfilerOutput* Instance::FindOutputLocked(uint16_t outputID) const {
    if (outputs.trace != nullptr && outputs.trace->GetID() == outputID)
        return outputs.trace.get();
    if (outputs.tcp != nullptr && outputs.tcp->GetID() == outputID)
        return outputs.tcp.get();
    return nullptr;
}

// Changing an output excludes every operation that reads the outputs: those that take the
// outputs lock and the activity operations, which take only the event lock.
Instance::OutputsChange::OutputsChange(Instance& owner)
    : outputsGuard(owner.outputs.lock), eventGuard(owner.eventLock) {}

// The trace output replays on the thread that starts it, while that thread holds the event
// lock: TryAccept lets it through.
Instance::OutputsStart::OutputsStart(Instance& owner) : change(owner), instance(owner) {
    instance.outputStarter.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

Instance::OutputsStart::~OutputsStart() {
    instance.outputStarter.store(std::thread::id(), std::memory_order_relaxed);
}

template <typename Output, typename... Extra>
uint16_t Instance::ReplaceOutput(std::unique_ptr<Output>& slot, char const* text, Extra... extra) {
    OutputsChange const change(*this);
    std::optional<uint16_t> const id = DrawIdentifier();
    if (!id)
        return kInvalidID;
    // The old output ends its thread before the new one exists.
    slot.reset();
    slot = std::make_unique<Output>(*this, *id, text, extra...);
    return *id;
}

uint16_t Instance::SetupGoogleTraceOutput(char const* filePath) {
    if (std::strlen(filePath) > ProfilerOutputGoogleTrace::kMaxPathBytes) {
        LogHook::Print(LogSeverity::Error, "Failed setting up trace output, the file path is longer than ",
                       ProfilerOutputGoogleTrace::kMaxPathBytes, " bytes.");
        return kInvalidID;
    }
    return ReplaceOutput(outputs.trace, filePath);
}

uint16_t Instance::SetupTCPOutput(char const* appName) {
    return ReplaceOutput(outputs.tcp, appName, ListenScope::AllInterfaces);
}

uint16_t Instance::SetupLoopbackTCPOutput(char const* appName) {
    return ReplaceOutput(outputs.tcp, appName, ListenScope::Loopback);
}

std::unique_ptr<ProfilerOutputTCPHost> Instance::MakeLoopbackTCPOutput(char const* appName) {
    std::optional<uint16_t> const id = DrawIdentifier();
    if (!id)
        return nullptr;
    return std::make_unique<ProfilerOutputTCPHost>(*this, *id, appName, ListenScope::Loopback);
}

bool Instance::StartTCPOutput(std::unique_ptr<ProfilerOutputTCPHost>& output) {
    OutputsStart const start(*this);
    // The old output ends its thread before the new one starts.
    outputs.tcp.reset();
    outputs.tcp = std::move(output);
    return outputs.tcp->Start();
}

std::optional<uint16_t> Instance::GetTCPServerPort() const {
    std::shared_lock outputsGuard(outputs.lock);
    if (outputs.tcp == nullptr)
        return std::nullopt;
    return outputs.tcp->GetServerPort();
}

bool Instance::StartOutput(uint16_t outputID) {
    OutputsStart const start(*this);
    ProfilerOutput* output = FindOutputLocked(outputID);
    if (output == nullptr) {
        LogHook::Print(LogSeverity::Warning, "Cannot start output, no output with provided ID.");
        return false;
    }
    return output->IsRunning() || output->Start();
}

bool Instance::StopOutput(uint16_t outputID) {
    OutputsChange const change(*this);
    ProfilerOutput* output = FindOutputLocked(outputID);
    if (output == nullptr) {
        LogHook::Print(LogSeverity::Warning, "Cannot stop output, no output with provided ID.");
        return false;
    }
    if (output->IsRunning())
        output->Stop();
    return true;
}

bool Instance::RemoveOutput(uint16_t outputID) {
    StopOutput(outputID);
    OutputsChange const change(*this);
    if (outputs.trace != nullptr && outputs.trace->GetID() == outputID) {
        outputs.trace.reset();
        return true;
    }
    if (outputs.tcp != nullptr && outputs.tcp->GetID() == outputID) {
        outputs.tcp.reset();
        return true;
    }
    LogHook::Print(LogSeverity::Info, "Failed removing output, no output by provided ID exists.");
    return false;
}

std::unique_ptr<ProfilerOutputTCPHost> Instance::TakeTCPOutput(uint16_t outputID) {
    OutputsChange const change(*this);
    if (outputs.tcp == nullptr || outputs.tcp->GetID() != outputID)
        return nullptr;
    return std::move(outputs.tcp);
}

bool Instance::StartAllOutputs() {
    OutputsStart const start(*this);
    bool started = true;
    OutputSlots const slots = GetOutputSlots();
    for (ProfilerOutput* output : {slots.trace, slots.tcp}) {
        if (output != nullptr && !output->IsRunning())
            started = output->Start() && started;
    }
    return started;
}

void Instance::StopAllOutputs() {
    OutputsChange const change(*this);
    GetOutputSlots().ForEachRunning([](ProfilerOutput& output) { output.Stop(); });
}

template <typename Object, typename Announce, typename... Extra>
uint16_t Instance::Add(Registry<Object>& registry, std::string_view name, uint32_t color, Announce&& announce,
                       Extra... extra) {
    std::optional<uint16_t> const id = DrawIdentifier();
    if (!id)
        return kInvalidID;
    // Names that aren't UTF-8 are kept with each stray byte as U+FFFD: every output writes them.
    auto object = std::make_shared<Object>(*id, String::ToValidUTF8(name), color, extra...);
    std::shared_lock outputsGuard(outputs.lock);
    // Exclusively: the activity operations find their channel in the table under the event
    // lock alone.
    std::unique_lock eventGuard(eventLock);
    // Announced before any other thread can find it: a thread that uses the identifier as soon
    // as it can (it may guess the next one) records after the announcement, never ahead of it.
    // A replay, which holds the event lock exclusively too, sees both steps or neither.
    GetOutputSlots().ForEachRunning([&](ProfilerOutput& output) { announce(output, *object); });
    {
        std::unique_lock registryGuard(registry.lock);
        registry.map[*id] = object;
        registry.table.Set(*id, object.get());
    }
    return *id;
}

template <typename Object>
std::shared_ptr<Object> Instance::Find(Registry<Object> const& registry, uint16_t id) {
    std::shared_lock registryGuard(registry.lock);
    auto const found = registry.map.find(id);
    return found != registry.map.end() ? found->second : nullptr;
}

template <typename Object>
bool Instance::Remove(Registry<Object>& registry, uint16_t id, char const* unknownText) {
    std::unique_lock registryGuard(registry.lock);
    if (registry.map.erase(id) == 0) {
        LogHook::Print(LogSeverity::Info, unknownText);
        return false;
    }
    registry.table.Set(id, nullptr);
    return true;
}

uint16_t Instance::AddCounter(std::string_view name, uint32_t color) {
    return Add(counters, name, color, [](ProfilerOutput& output, Counter const& counter) { output.CounterAdded(counter); });
}

bool Instance::SetCounterValue(uint16_t counterID, float value, Time time) {
    std::shared_lock outputsGuard(outputs.lock);
    std::shared_lock eventGuard(eventLock);
    std::shared_lock countersGuard(counters.lock);
    Counter* found = counters.table.Find(counterID);
    if (found == nullptr) {
        LogHook::Print(LogSeverity::Info, "Failed setting counter value, no counter by provided ID exists.");
        return false;
    }
    Counter& counter = *found;
    counter.SetValue(value);
    GetOutputSlots().ForEachRunning([&](ProfilerOutput& output) { output.CounterValueChanged(counter, value, time); });
    return true;
}

std::shared_ptr<Counter> Instance::FindCounter(uint16_t counterID) const {
    return Find(counters, counterID);
}

bool Instance::RemoveCounter(uint16_t counterID) {
    return Remove(counters, counterID, "Failed removing counter, no counter by provided ID exists.");
}

uint16_t Instance::AddActivityChannel(std::string_view name, uint32_t color) {
    return Add(channels, name, color,
               [](ProfilerOutput& output, ActivityChannel const& channel) { output.ActivityChannelAdded(channel); });
}

uint16_t Instance::AddActivityChannelForCurrentThread(std::string_view name, uint32_t color) {
    uint16_t const bound = GetChannelIDForCurrentThread();
    if (bound != kInvalidID) {
        LogHook::Print(LogSeverity::Warning, "Re-adding activity channel for same thread, returning the same ID.");
        return bound;
    }
    uint16_t const id =
        Add(channels, name, color,
            [](ProfilerOutput& output, ActivityChannel const& channel) { output.ActivityChannelAdded(channel); }, true);
    if (id == kInvalidID)
        return kInvalidID;
    {
        std::lock_guard guard(threadChannels.lock);
        threadChannels.bindings.emplace_back(ThreadID::GetCurrentThreadID(), id);
    }
    threadBindingsEnd.bound = true;
    return id;
}

void Instance::EndThreadBindings(ThreadID thread) {
    LiveInstances& live = GetLiveInstances();
    std::lock_guard guard(live.lock);
    for (Instance* instance : live.instances) {
        std::lock_guard bindingsGuard(instance->threadChannels.lock);
        std::erase_if(instance->threadChannels.bindings, [&](auto const& binding) { return binding.first == thread; });
    }
}

uint16_t Instance::GetChannelIDForCurrentThread() const {
    ThreadID const self = ThreadID::GetCurrentThreadID();
    std::lock_guard guard(threadChannels.lock);
    for (auto const& [thread, channelID] : threadChannels.bindings) {
        if (thread == self)
            return channelID;
    }
    return kInvalidID;
}

std::shared_ptr<ActivityChannel> Instance::FindActivityChannel(uint16_t channelID) const {
    return Find(channels, channelID);
}

bool Instance::RemoveActivityChannel(uint16_t channelID) {
    {
        // No activity operation uses the channel meanwhile: they hold the event lock shared.
        std::unique_lock eventGuard(eventLock);
        if (!Remove(channels, channelID, "Failed removing activity channel, invalid channelID provided."))
            return false;
    }
    UnbindThreads(channelID);
    return true;
}

void Instance::UnbindThreads(uint16_t channelID) {
    // A binding to a removed channel would hand the thread a dead identifier forever.
    std::lock_guard guard(threadChannels.lock);
    std::erase_if(threadChannels.bindings, [&](auto const& binding) { return binding.second == channelID; });
}

uint64_t Instance::StartFailed() {
    LogHook::Print(LogSeverity::Info, "Failed starting activity, invalid channelID provided.");
    return kInvalidActivityID;
}

bool Instance::StopFailed() {
    LogHook::Print(LogSeverity::Info, "Failed stopping activity, invalid activityID provided.");
    return false;
}

uint64_t Instance::StartActivity(uint16_t channelID, uint32_t recurringActivityID, Time time) {
    std::shared_lock eventGuard(eventLock);
    return Start(channelID, time, recurringActivityID);
}

uint64_t Instance::StartActivity(uint16_t channelID, std::string_view name, uint32_t color, Time time) {
    std::shared_lock eventGuard(eventLock);
    return Start(channelID, time, name, color);
}

bool Instance::StopActivity(uint64_t activityID, Time time) {
    std::shared_lock eventGuard(eventLock);
    return StopActivityLocked(activityID, time);
}

uint64_t Instance::StartFlow(uint16_t sourceChannelID) {
    std::shared_ptr<ActivityChannel> const channel = FindActivityChannel(sourceChannelID);
    if (channel == nullptr) {
        LogHook::Print(LogSeverity::Info, "Failed starting flow, invalid sourceChannelID provided.");
        return kInvalidFlowID;
    }
    uint64_t const id = nextFlowID.fetch_add(1, std::memory_order_relaxed);
    Flow const flow(id, sourceChannelID, EventClock::Get().Now(), GetStackLevel(*channel));
    std::lock_guard guard(flows.lock);
    flows.map.emplace(id, flow);
    return id;
}

bool Instance::StopFlow(uint64_t flowID, uint16_t targetChannelID) {
    std::shared_ptr<ActivityChannel> const channel = FindActivityChannel(targetChannelID);
    if (channel == nullptr) {
        LogHook::Print(LogSeverity::Info, "Failed stopping flow, invalid targetChannelID provided.");
        return false;
    }
    std::optional<Flow> flow;
    {
        std::lock_guard guard(flows.lock);
        auto const found = flows.map.find(flowID);
        if (found != flows.map.end()) {
            flow = found->second;
            flows.map.erase(found);
        }
    }
    if (!flow) {
        LogHook::Print(LogSeverity::Info, "Failed stopping flow, invalid flowID provided.");
        return false;
    }
    flow->Stop(targetChannelID, EventClock::Get().Now(), GetStackLevel(*channel));
    std::shared_lock outputsGuard(outputs.lock);
    GetOutputSlots().ForEachRunning([&](ProfilerOutput& output) { output.FlowAdded(*flow); });
    return true;
}

void Instance::AddMarker(char const* text) {
    Time const time = EventClock::Get().Now();
    // What the outputs keep of the text, as valid UTF-8.
    char kept[ProfilerOutputGoogleTrace::kMaxMarkerBytes + 1];
    CopyLimitedUTF8(kept, ProfilerOutputGoogleTrace::kMaxMarkerBytes, text);
    std::shared_lock outputsGuard(outputs.lock);
    GetOutputSlots().ForEachRunning([&](ProfilerOutput& output) { output.MarkerAdded(kept, time); });
}

bool Instance::TryAccept(InstanceVisitor& visitor) {
    // A deadline passed already: one look.
    return TryAccept(visitor, std::chrono::steady_clock::time_point());
}

bool Instance::TryAccept(InstanceVisitor& visitor, std::chrono::steady_clock::time_point waitUntil) {
    std::unique_lock eventGuard(eventLock, std::defer_lock);
    bool const startingThread = outputStarter.load(std::memory_order_relaxed) == std::this_thread::get_id();
    if (!startingThread) {
        if (!eventLock.TryLockUntil(waitUntil))
            return false;
        eventGuard = std::unique_lock(eventLock, std::adopt_lock);
    }
    Time const time = EventClock::Get().Now();
    {
        std::shared_lock countersGuard(counters.lock);
        for (auto const& [id, counter] : counters.map)
            visitor.Visit(time, *counter);
    }
    std::shared_lock channelsGuard(channels.lock);
    for (auto const& [id, channel] : channels.map)
        visitor.Visit(time, *channel);
    return true;
}

void Instance::LockForFork() {
    // First: a deleted sampling session is destroyed under the outputs and event locks.
    serverLockedForFork = samplingServer.get();
    if (serverLockedForFork != nullptr)
        serverLockedForFork->LockForFork();
    outputs.lock.lock();
    eventLock.lock();
}

void Instance::UnlockAfterFork(bool inChild) {
    if (inChild) {
        ForgetOutputsInForkedChild();
        if (samplingServer != nullptr)
            samplingServer->ForgetSessionInForkedChild();
        // The other threads are gone; new threads of the child may get their handles.
        ThreadID const self = ThreadID::GetCurrentThreadID();
        std::lock_guard guard(threadChannels.lock);
        std::erase_if(threadChannels.bindings, [&](auto const& binding) { return binding.first != self; });
    }
    eventLock.unlock();
    outputs.lock.unlock();
    if (serverLockedForFork != nullptr)
        serverLockedForFork->UnlockAfterFork();
}

void Instance::LockThreadExitsForFork() {
    GetLiveInstances().lock.lock();
}

void Instance::UnlockThreadExitsAfterFork() {
    GetLiveInstances().lock.unlock();
}

void Instance::CompleteOutputsAtExit(std::chrono::steady_clock::time_point deadline) {
    // The TCP output's host thread goes on until the process ends: it holds none of the
    // instance's locks and touches nothing that goes away.
    if (outputs.trace != nullptr)
        outputs.trace->CompleteAtExit(deadline);
    if (samplingServer != nullptr)
        samplingServer->FinishClosingAtExit(deadline);
}

void Instance::ForgetOutputsInForkedChild() {
    if (outputs.trace != nullptr) {
        outputs.trace->ForgetInForkedChild();
        GetForgottenOutputs().push_back(std::move(outputs.trace));
    }
    if (outputs.tcp != nullptr) {
        outputs.tcp->ForgetInForkedChild();
        GetForgottenOutputs().push_back(std::move(outputs.tcp));
    }
}

IVeApiSamplingServer* Instance::GetSamplingServer() {
    // Built on the first call, once even when two threads ask at the same moment. A build
    // that failed is tried again by the next call.
    try {
        std::call_once(samplingServerBuilt, [this] { samplingServer = std::make_unique<SamplingServer>(*this); });
    } catch (std::exception const& error) {
        LogHook::Print(LogSeverity::Error, "Failed building the sampling server: ", error.what());
    }
    return samplingServer.get();
}

}  // namespace kesh
