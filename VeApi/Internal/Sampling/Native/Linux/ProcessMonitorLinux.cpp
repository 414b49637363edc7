#include "VeApi/Internal/Sampling/Native/Linux/ProcessMonitorLinux.h"

#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"
#include "VeApi/Internal/Sampling/Sampler/Sample.h"
#include "VeApi/Internal/Sampling/Sampler/SymbolReader.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>

namespace kesh {

namespace {

// Runs the looks at the threads on a thread that ends with them: a thread of the process
// that doesn't stop in time stays attached to the thread that tried until it stops, and the
// caller (a host's request thread) may not look again for long. The kernel lets go of such a
// thread when its tracer ends. Exceptions reach the caller.
template <typename Work>
void RunAsTracer(Work const& work) {
    std::exception_ptr failure;
    try {
        std::thread tracer([&] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        tracer.join();
    } catch (std::system_error const&) {
        work();  // no thread to be had: look from here
        return;
    }
    if (failure)
        std::rethrow_exception(failure);
}

constexpr Time kNameRefreshInterval = Time::FromMillis(500);
constexpr Time kCPUComputationInterval = Time::FromMillis(1);

}  // namespace

ProcessMonitorLinux::ProcessMonitorLinux(ProcessInfo const& monitoredProcess, Flags<ThreadInfoAspect> threadAspects)
    : ProcessMonitor(monitoredProcess, threadAspects), processHandle(ProcessHandleLinux::Open(monitoredProcess.GetID())) {}

void ProcessMonitorLinux::UpdateThreads() {
    if (!processHandle)
        return;
    std::vector<uint64_t> const tids = processHandle->GetThreadIDs();
    if (tids.empty())
        return;

    Time const now = Time::Now();
    bool const namesDue = !lastNameRefresh || now - *lastNameRefresh > kNameRefreshInterval;
    if (namesDue)
        lastNameRefresh = now;

    for (uint64_t tid : tids) {
        auto [entry, added] = threadHandles.try_emplace(tid, processHandle->GetID(), tid);
        if (added || namesDue)
            entry->second.UpdateName();
    }
    std::erase_if(threadHandles, [&](auto const& entry) { return !std::binary_search(tids.begin(), tids.end(), entry.first); });
    std::erase_if(cpuRecords, [&](auto const& entry) { return !threadHandles.contains(entry.first.GetNumber()); });
}

void ProcessMonitorLinux::Update() {
    if (!processHandle) {
        SetThreads({});
        return;
    }
    UpdateThreads();

    Time const now = Time::Now();
    bool const recompute = !lastCPUComputation || now - *lastCPUComputation > kCPUComputationInterval;
    if (recompute)
        lastCPUComputation = now;

    auto const collect = [&] { SetThreads(CollectThreads(recompute)); };
    if (aspects.IsSet(ThreadInfoAspect::Location) && sampler)
        RunAsTracer(collect);
    else
        collect();
}

std::vector<ThreadInfo> ProcessMonitorLinux::CollectThreads(bool recompute) {
    std::vector<ThreadInfo> listed;
    listed.reserve(threadHandles.size());
    for (auto const& [tid, handle] : threadHandles) {
        ThreadID const id(tid);
        ThreadCPURecord& record = cpuRecords[id];
        if (recompute && aspects.IsSet(ThreadInfoAspect::CPUUsage)) {
            std::optional<uint64_t> cpuTime = handle.ReadCPUTime();
            if (!cpuTime)
                continue;  // the thread has just ended
            record.AddMeasurement(MonotonicMicros(), *cpuTime);
        }
        String name = handle.GetName();
        String location = "Unknown";
        if (aspects.IsSet(ThreadInfoAspect::Location) && sampler)
            LocateThread(id, location, name);
        listed.emplace_back(id, std::move(location), record.smoothed, std::move(name));
    }
    return listed;
}

void ProcessMonitorLinux::LocateThread(ThreadID id, String& location, String& name) {
    if (!sampler->AddThread(id))
        return;
    std::unique_ptr<Sample> sample = sampler->SampleProcess();
    sample->Symbolicate(sampler->GetSymbolReader());
    sampler->RemoveThread(id);
    if (sample->GetNumStacks() == 0 || sample->GetSymbolStack(0).empty())
        return;
    auto const& symbols = sample->GetSymbolStack(0);
    location = symbols.back()->name;
    if (name.IsEmpty())
        name = (symbols.size() >= 3 ? symbols[2] : symbols.back())->module + " Thread";
}

}  // namespace kesh
