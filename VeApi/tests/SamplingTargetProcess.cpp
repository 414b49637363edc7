/*
 * Starts a target program as a child process and talks to it over two pipes, one line out and one
 * line back. The constructor waits for a first line that begins with "ready" and takes thread
 * identifiers from it. Bytes that arrive after a line's end stay in a buffer that later reads use
 * first. The /proc entries tell from outside whether one of the child's threads is stopped or
 * traced.
 */
#include "VeApi/tests/SamplingTargetProcess.h"

#include <poll.h>
#include <sstream>
#include <unistd.h>

#include "VeApi/Internal/Sampling/Native/Linux/ProcFilesLinux.h"
#include "VeApi/tests/ChildProcess.h"

namespace kesh::test {

namespace {

constexpr int kAnswerTimeoutMillis = 10'000;
// Starting thousands of threads on a loaded machine takes longer.
constexpr int kReadyTimeoutMillis = 120'000;

}  // namespace

SamplingTargetProcess::SamplingTargetProcess(int numSleepers, std::vector<std::string> const& moreArguments) {
    std::vector<std::string> arguments = {KESH_SAMPLING_TARGET, "--sleepers", std::to_string(numSleepers)};
    arguments.insert(arguments.end(), moreArguments.begin(), moreArguments.end());
    PipedChild const child = StartWithPipes(arguments);
    toTarget = child.toChild;
    fromTarget = child.fromChild;
    // The pipe ends are stored before this check, so the destructor closes them even when no child
    // was started.
    if (child.pid <= 0)
        return;
    pid = child.pid;

    std::istringstream line(ReadLine(kReadyTimeoutMillis));
    std::string word;
    line >> word;
    if (word != "ready")
        return;
    // With two sleepers, "ready 11 12 13 21 22" gives threads 11, 12 and 13 and the sleepers 21
    // and 22. Any other number of sleepers leaves the object not running.
    line >> recursionThread >> busyThread >> unnamedThread;
    for (uint64_t tid; line >> tid;)
        sleeperThreads.push_back(tid);
    ready = static_cast<int>(sleeperThreads.size()) == numSleepers;
}

SamplingTargetProcess::~SamplingTargetProcess() {
    if (pid > 0)
        KillAndReap(pid);
    if (toTarget >= 0)
        close(toTarget);
    if (fromTarget >= 0)
        close(fromTarget);
}

ProcessInfo SamplingTargetProcess::GetProcessInfo() const {
    ProcessInfo info;
    info.id = GetPID();
    info.profilable = true;
    info.name = "sampling-target";
    info.executable = KESH_SAMPLING_TARGET;
    return info;
}

std::string SamplingTargetProcess::Ask(std::string const& line) {
    std::string const text = line + "\n";
    if (write(toTarget, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return {};
    return ReadLine(kAnswerTimeoutMillis);
}

std::string SamplingTargetProcess::ReadLine(int timeoutMillis) {
    for (;;) {
        if (size_t const end = buffered.find('\n'); end != std::string::npos) {
            std::string line = buffered.substr(0, end);
            buffered.erase(0, end + 1);
            return line;
        }
        pollfd readable{fromTarget, POLLIN, 0};
        // The limit holds for each wait, and starts anew when part of a line has come.
        if (poll(&readable, 1, timeoutMillis) <= 0)
            return {};
        char chunk[256];
        ssize_t const count = read(fromTarget, chunk, sizeof(chunk));
        if (count <= 0)
            return {};
        buffered.append(chunk, static_cast<size_t>(count));
    }
}

bool SamplingTargetProcess::HasStoppedOrTracedThread() const {
    std::string const tasks = "/proc/" + std::to_string(pid) + "/task/";
    for (uint64_t tid : ListNumberedEntries(tasks)) {
        std::string const folder = tasks + std::to_string(tid) + "/";
        // A thread can end after it was listed; one whose files can't be read counts as neither
        // stopped nor traced.
        std::optional<ProcStat> stat = ReadProcStat(folder + "stat");
        if (stat && (stat->state == 't' || stat->state == 'T'))
            return true;
        // A traced thread may well be running, so its state alone doesn't show the tracer.
        std::optional<std::string> status = ReadProcFile(folder + "status");
        if (status && status->find("\nTracerPid:\t0\n") == std::string::npos)
            return true;
    }
    return false;
}

}  // namespace kesh::test
