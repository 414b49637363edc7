/*
 * Rebuilds the process list from /proc at each update, while the CPU records stay from one update
 * to the next. Each numbered entry is filtered by its stat file, then checked for tracing, named
 * and measured. Records of processes that dropped out of the list are removed last.
 */
#include "VeApi/Internal/Sampling/Native/Linux/SystemMonitorLinux.h"

#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"
#include "VeApi/Internal/Sampling/Native/Linux/ProcessHandleLinux.h"

#include <algorithm>
#include <climits>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace kesh {

namespace {

constexpr uint64_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

String ReadExecutablePath(std::string const& folder) {
    char path[PATH_MAX];
    ssize_t const length = readlink((folder + "exe").c_str(), path, sizeof(path));
    // readlink writes no terminating null and cuts a long path silently, so a result that fills
    // the buffer counts as a failure.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(path))
        return String();
    return String(path, static_cast<size_t>(length));
}

String FileNameWithoutExtension(String const& path) {
    std::string_view name = path.GetView();
    if (size_t const slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    // A leading dot doesn't start an extension: "/opt/app.bin" gives "app", while ".hidden" stays
    // whole.
    if (size_t const dot = name.rfind('.'); dot != std::string_view::npos && dot > 0)
        name = name.substr(0, dot);
    return String(name);
}

}  // namespace

void SystemMonitorLinux::Update() {
    processes.clear();
    uint64_t const self = static_cast<uint64_t>(getpid());
    uint32_t const numHardwareThreads = std::max(1u, std::thread::hardware_concurrency());

    for (uint64_t pid : ListNumberedEntries("/proc")) {
        if (pid == self)
            continue;
        std::string const folder = "/proc/" + std::to_string(pid) + "/";
        std::optional<ProcStat> stat = ReadProcStat(folder + "stat");
        // A process can end between the listing and this read; without a stat it is left out.
        if (!stat || (stat->flags & kKernelThreadFlag) != 0 || stat->state == 'Z' || stat->state == 'X')
            continue;

        ProcessInfo info;
        info.id = pid;
        // A process that another program traces can't be sampled until it lets go.
        bool const mayTrace = ProcessHandleLinux::MayTrace(pid);
        info.profilable = mayTrace && !ProcessHandleLinux::FindOtherTracer(pid, false);
        info.executable = ReadExecutablePath(folder);
        info.name = !stat->name.empty() ? String(stat->name) : FileNameWithoutExtension(info.executable);
        if (mayTrace) {
            // The first measurement of a process creates its record; one we may not trace gets
            // none, and its usage keeps the initial value.
            info.cpuUsage = cpuRecords[pid].AddMeasurement(MonotonicMicros(), ClockTicksToMicros(stat->systemTicks),
                                                           ClockTicksToMicros(stat->userTicks), numHardwareThreads);
        }
        processes.push_back(std::move(info));
    }

    std::unordered_set<uint64_t> listed;
    for (ProcessInfo const& process : processes)
        listed.insert(process.id);
    // A number missing from one update starts with a new record if it comes back, and the map
    // doesn't grow with every process ever seen.
    std::erase_if(cpuRecords, [&](auto const& entry) { return !listed.contains(entry.first); });
}

}  // namespace kesh
