#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// One run of the viewer program as a user starts it, for the tests and benchmarks that start
// the real program: HOME and the XDG data and cache folders point into a folder of the
// caller's, the display, Vulkan driver, runtime folder, PATH and the sanitizers' options come
// from the caller's environment, and the console log goes to "stdout.txt" in that folder.
namespace kesh::test {

class ViewerRun {
public:
    using Clock = std::chrono::steady_clock;

    ViewerRun(std::filesystem::path const& home, std::filesystem::path const& program,
              std::vector<std::string> const& arguments = {}, std::string const& consoleName = "stdout.txt");
    // Kills the program if it still runs.
    ~ViewerRun();
    ViewerRun(ViewerRun const&) = delete;
    ViewerRun& operator=(ViewerRun const&) = delete;

    // 0 when the program could not be started.
    pid_t GetProcessID() const { return pid; }
    // When the program was started.
    Clock::time_point GetStartTime() const { return started; }

    // The console log so far.
    std::string Log() const;
    // Reads the log every `poll` until it holds the text; false after the limit.
    bool WaitForLine(std::string const& text, std::chrono::milliseconds limit = std::chrono::seconds(60),
                     std::chrono::milliseconds poll = std::chrono::milliseconds(100)) const;
    // Sends the signal to the program.
    void Signal(int signal) const;
    // The exit status, or -1 after a signal or when it did not end within the limit.
    int WaitForExit(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The signal that ended the program, once WaitForExit saw it end; 0 otherwise.
    int GetEndingSignal() const { return endingSignal; }
    // User and system time of every thread of the program so far, in seconds.
    double ProcessorSeconds() const;

private:
    std::filesystem::path output;
    Clock::time_point started;
    pid_t pid = 0;
    int endingSignal = 0;
};

}  // namespace kesh::test
