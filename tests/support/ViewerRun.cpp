/*
 * Starts a program as a child process with an environment built from nothing and its output in one
 * file, then follows it from outside through that file, signals, waitpid and /proc. The process
 * identifier carries the state: it is 0 after a failed start and once WaitForExit has collected
 * the child, and then nothing is signalled, awaited or killed.
 */
#include "tests/support/ViewerRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kesh::test {

namespace fs = std::filesystem;

ViewerRun::ViewerRun(fs::path const& home, fs::path const& program, std::vector<std::string> const& arguments,
                     std::string const& consoleName)
    : output(home / consoleName) {
    std::vector<std::string> environment = {
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
    };
    for (char const* name : {"DISPLAY", "VK_DRIVER_FILES", "XDG_RUNTIME_DIR", "PATH", "ASAN_OPTIONS", "LSAN_OPTIONS",
                             "UBSAN_OPTIONS", "LD_PRELOAD"}) {
        if (char const* value = std::getenv(name))
            environment.push_back(std::string(name) + "=" + value);
    }
    // The pointers are taken only once the list of strings is complete, since a growing vector
    // would move them. The arguments below follow the same order.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {program.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error duplicates the descriptor opened just above, so both streams share one file
    // position and don't overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    started = Clock::now();
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = 0;
    posix_spawn_file_actions_destroy(&actions);
}

ViewerRun::~ViewerRun() {
    if (pid != 0) {
        kill(pid, SIGKILL);
        // Collects the killed child, which would otherwise stay as a zombie until the test program
        // ends.
        waitpid(pid, nullptr, 0);
    }
}

std::string ViewerRun::Log() const {
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool ViewerRun::WaitForLine(std::string const& text, std::chrono::milliseconds limit,
                            std::chrono::milliseconds poll) const {
    for (auto const end = Clock::now() + limit; Clock::now() < end;) {
        if (Log().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(poll);
    }
    // One last look: text written during the final sleep still counts.
    return Log().find(text) != std::string::npos;
}

void ViewerRun::Signal(int signal) const {
    if (pid != 0)
        kill(pid, signal);
}

int ViewerRun::WaitForExit(std::chrono::milliseconds limit) {
    for (auto const end = Clock::now() + limit; pid != 0 && Clock::now() < end;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Once collected, the identifier may be given to another process, which Signal and the
            // destructor must not hit. A further call returns -1.
            pid = 0;
            endingSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return -1;
}

// Gives 0 when the process has no entry in /proc, as after WaitForExit has collected it, so read
// it before that.
double ViewerRun::ProcessorSeconds() const {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t const nameEnd = text.rfind(')');
    if (nameEnd == std::string::npos)
        return 0;
    // The fields after the command name, which ends at the last ')': state is field 3, utime
    // 14 and stime 15.
    std::istringstream fields(text.substr(nameEnd + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14)
            ticks += std::stod(field);
    }
    // At 100 ticks a second, a utime of 250 and an stime of 50 make 3 seconds.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace kesh::test
