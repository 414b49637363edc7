#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VeApi/Internal/Sampling/Monitor/ProcessInfo.h"

namespace kesh::test {

// The sampling target program (VeApi/tests/SamplingTarget.cpp), started as a child with
// pipes to its standard input and output, and killed when this object goes: also when a
// test fails half-way.
class SamplingTargetProcess {
public:
    // More arguments as the program takes them ("--waking", "200", "50").
    explicit SamplingTargetProcess(int numSleepers = 0, std::vector<std::string> const& moreArguments = {});
    ~SamplingTargetProcess();
    SamplingTargetProcess(SamplingTargetProcess const&) = delete;
    SamplingTargetProcess& operator=(SamplingTargetProcess const&) = delete;

    // False when it couldn't be started or never said it was ready (within two minutes).
    bool IsRunning() const { return pid > 0 && ready; }
    uint64_t GetPID() const { return static_cast<uint64_t>(pid); }
    // Its process as the system monitor would list it, profilable.
    ProcessInfo GetProcessInfo() const;

    // Sends one line and returns the answer line; empty when none came within 10 s.
    std::string Ask(std::string const& line);
    // Whether it answers a ping.
    bool Responds() { return Ask("ping") == "pong"; }
    // Whether any of its threads is stopped or traced.
    bool HasStoppedOrTracedThread() const;

    uint64_t recursionThread = 0;
    uint64_t busyThread = 0;
    uint64_t unnamedThread = 0;
    std::vector<uint64_t> sleeperThreads;

private:
    // Empty when none came in time.
    std::string ReadLine(int timeoutMillis);

    int pid = -1;
    int toTarget = -1;
    int fromTarget = -1;
    bool ready = false;
    std::string buffered;
};

}  // namespace kesh::test
