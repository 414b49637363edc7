#pragma once

#include "kesh-core/IO/File.h"

#include <sys/types.h>

#include <chrono>
#include <optional>

namespace kesh {

// The example program, started as a child for a user without an instrumented program of
// their own: its standard input is a pipe from the viewer, its standard output and error are
// the viewer's, its environment is empty, and it quits when "o/" arrives on the pipe.
//
// The process must ignore SIGPIPE (the crash layer does): the quit command goes to a child
// that may have ended. Main thread.
class ExampleProcess {
public:
    // "VeApiExample" beside the viewer's executable.
    static File GetDefaultProgram();

    // `quitWait`: how long Stop waits for the child to quit before it terminates it.
    explicit ExampleProcess(File program = GetDefaultProgram(),
                            std::chrono::milliseconds quitWait = std::chrono::seconds(2));
    // Stops a running child.
    ~ExampleProcess();
    ExampleProcess(ExampleProcess const&) = delete;
    ExampleProcess& operator=(ExampleProcess const&) = delete;

    // Starts the program unless a child runs (then does nothing and returns true). False,
    // after one error line, when the pipe can't be made or the program can't be started
    // (missing, not executable): no child runs then.
    bool Start();
    // Tells a running child to quit and waits for it: the quit wait, then it is terminated
    // (SIGTERM), after 2 more seconds killed (SIGKILL); always reaped. The child's wait
    // status; -1 when none ran.
    int Stop();

    // When the child has ended by itself: collects it, so that no zombie stays, closes the
    // pipe and returns its wait status (-1 when it was not ours to collect any more). Nothing
    // while it runs or when none runs.
    std::optional<int> ReapIfEnded();

    bool IsRunning() const { return processID != 0; }
    pid_t GetProcessID() const { return processID; }

private:
    File const program;
    std::chrono::milliseconds const quitWait;
    // The write end of the child's standard input; -1 when no child runs.
    int stdinWrite = -1;
    pid_t processID = 0;
};

}  // namespace kesh
