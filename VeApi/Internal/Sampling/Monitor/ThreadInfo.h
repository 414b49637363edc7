#pragma once

#include <cstdint>
#include <utility>

#include "VeApi/Internal/Sampling/Flags.h"
#include "kesh-core/String.h"
#include "kesh-core/ThreadID.h"

namespace kesh {

// What a process monitor gathers for each thread besides its identifier and name.
enum class ThreadInfoAspect : uint32_t {
    Location = 1,  // sample the thread's stack to find the function it is in
    CPUUsage = 2,  // measure the thread's CPU use
};

constexpr Flags<ThreadInfoAspect> operator|(ThreadInfoAspect a, ThreadInfoAspect b) {
    return Flags<ThreadInfoAspect>(a) | b;
}

// One thread of a monitored process at the last update.
class ThreadInfo {
public:
    ThreadInfo(ThreadID threadID, String threadLocation, float threadCPUUsage, String threadName)
        : id(threadID), location(std::move(threadLocation)), cpuUsage(threadCPUUsage), name(std::move(threadName)) {}

    ThreadID GetID() const { return id; }
    // The function the thread was in at the last look; "Unknown" when not known.
    String const& GetLocation() const { return location; }
    // Smoothed share of one core, 0 to 1.
    float GetCPUUsage() const { return cpuUsage; }
    String const& GetName() const { return name; }

private:
    ThreadID id;
    String location;
    float cpuUsage;
    String name;
};

}  // namespace kesh
