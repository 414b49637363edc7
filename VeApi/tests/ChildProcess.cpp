/*
 * Runs a program as a child for a test, talks to it line by line through pipes and ends it with
 * the test. StartWithPipes does the spawning and hands back plain numbers; ChildProcess owns them,
 * and its destructor kills and reaps a child that still runs. A positive pid marks a child not yet
 * reaped, and reading, writing and waiting depend on it.
 */
#include "VeApi/tests/ChildProcess.h"

#include "VeApi/Internal/Sampling/Native/Linux/ThreadStopLinux.h"

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kesh::test {

PipedChild StartWithPipes(std::vector<std::string> const& arguments) {
    signal(SIGPIPE, SIG_IGN);
    PipedChild child;
    int input[2];
    int output[2];
    // Close-on-exec leaves the child only the two dup2 copies of these pipes; a child that kept
    // input[1] would never see its own input end.
    if (pipe2(input, O_CLOEXEC) != 0)
        return child;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (std::string const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copies. Were output[1] left open here, a read after the child's death
    // would block instead of reporting the end.
    close(input[0]);
    close(output[1]);
    child.toChild = input[1];
    child.fromChild = output[0];
    return child;
}

ChildProcess::ChildProcess(std::vector<std::string> const& arguments) {
    PipedChild const child = StartWithPipes(arguments);
    pid = child.pid;
    toChild = child.toChild;
    fromChild = child.fromChild;
}

void KillAndReap(int pid) {
    kill(pid, SIGKILL);
    int status = 0;
    for (int attempt = 0; attempt < 10'000; ++attempt) {
        ThreadStopLinux::ReleaseAbandoned();
        // Non-zero is the reaped pid, or -1 for an error; either ends the loop.
        if (waitpid(pid, &status, WNOHANG) != 0)
            return;
        usleep(1000);
    }
}

ChildProcess::~ChildProcess() {
    if (pid > 0)
        KillAndReap(pid);
    close(toChild);
    close(fromChild);
}

std::string ChildProcess::ReadLine() {
    std::string line;
    char byte = 0;
    while (pid > 0) {
        pollfd readable{fromChild, POLLIN, 0};
        if (poll(&readable, 1, 10'000) <= 0 || read(fromChild, &byte, 1) != 1 || byte == '\n')
            break;
        line += byte;
    }
    return line;
}

bool ChildProcess::WriteLine(std::string const& line) {
    std::string const text = line + "\n";
    return pid > 0 && write(toChild, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::optional<int> ChildProcess::WaitForEnd(int timeoutMillis) {
    for (int waited = 0; pid > 0 && waited <= timeoutMillis; ++waited) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The system may reuse a reaped id, so the destructor must no longer kill it.
            pid = -1;
            return status;
        }
        usleep(1000);
    }
    return std::nullopt;
}

ProcessInfo ChildProcess::GetProcessInfo() const {
    ProcessInfo info;
    info.id = pid > 0 ? static_cast<uint64_t>(pid) : 0;
    info.profilable = true;
    return info;
}

}  // namespace kesh::test
