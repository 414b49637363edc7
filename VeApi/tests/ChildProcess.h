#pragma once

#include <optional>
#include <string>
#include <vector>

#include "VeApi/Internal/Sampling/Monitor/ProcessInfo.h"

namespace kesh::test {

// A child's id (-1 when it didn't start) and our ends of its standard input and output.
struct PipedChild {
    int pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

// Starts `arguments[0]`, found on the PATH unless it is a path, with a pipe to its standard
// input and one from its standard output; from then on a child that died fails the test with
// a short read, not the test program with SIGPIPE.
PipedChild StartWithPipes(std::vector<std::string> const& arguments);

// Kills the child and reaps it, also when this thread gave up stopping one of its threads:
// such a thread is reported to this thread when it dies, and until that report is taken the
// child can't be reaped. Gives up after 10 s.
void KillAndReap(int pid);

// A program started as a child, found on the PATH unless named by a path, with a pipe to its
// standard input (the test programs end when it closes) and one from its standard output;
// killed when this object goes, also when a test fails half-way.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> const& arguments);
    ~ChildProcess();
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    // One line of its output, without the line end; empty when none came within 10 s.
    std::string ReadLine();
    // Writes one line to its input; false when it couldn't be written whole.
    bool WriteLine(std::string const& line);
    // Its wait status once it has ended on its own, within the time-out; empty when it
    // didn't (it is killed when this object goes).
    std::optional<int> WaitForEnd(int timeoutMillis);
    // Its process as the system monitor would list it, profilable; id 0 when it didn't start.
    ProcessInfo GetProcessInfo() const;
    int GetPID() const { return pid; }

private:
    int pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

}  // namespace kesh::test
