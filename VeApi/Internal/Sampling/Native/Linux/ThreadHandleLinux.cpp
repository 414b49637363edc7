/*
 * Reads a thread's name and CPU time from its folder in /proc, by path at each call, so a thread
 * that has ended shows up as a failed read.
 */
#include "VeApi/Internal/Sampling/Native/Linux/ThreadHandleLinux.h"

#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"

#include <charconv>

namespace kesh {

ThreadHandleLinux::ThreadHandleLinux(uint64_t processID, uint64_t threadID)
    : folder("/proc/" + std::to_string(processID) + "/task/" + std::to_string(threadID) + "/") {}

void ThreadHandleLinux::UpdateName() {
    std::optional<std::string> text = ReadProcFile(folder + "comm");
    if (!text)
        return;
    // The kernel ends the name with a newline.
    if (!text->empty() && text->back() == '\n')
        text->pop_back();
    name = String(std::move(*text));
}

std::optional<uint64_t> ThreadHandleLinux::ReadCPUTime() const {
    if (std::optional<std::string> schedstat = ReadProcFile(folder + "schedstat")) {
        uint64_t nanoseconds = 0;
        // Parsing stops at the first space: "5200000 310 12" gives 5200 microseconds.
        auto [end, error] = std::from_chars(schedstat->data(), schedstat->data() + schedstat->size(), nanoseconds);
        if (error == std::errc())
            return nanoseconds / 1'000;
    }
    // Reached when schedstat can't be read or doesn't start with a number.
    std::optional<ProcStat> stat = ReadProcStat(folder + "stat");
    if (!stat)
        return std::nullopt;
    return ClockTicksToMicros(stat->userTicks + stat->systemTicks);
}

}  // namespace kesh
