#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

extern char** environ;

namespace kesh::test {

// An X server of the test's own (Xvfb: one 1280x800 screen at 24 bits, no TCP port, the first
// free display number), named by DISPLAY while the object lives and stopped by its PID when it
// goes. For tests that change what every client of a server sees, such as its resources, so
// that the windows of suites running beside them on the shared server are left alone.
class PrivateXServer {
public:
    PrivateXServer() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        // Xvfb writes its display number and a line end to this descriptor once it accepts
        // clients; without -noreset it would reset whenever its last client leaves.
        std::string const displayFd = std::to_string(fds[1]);
        char const* const arguments[] = {"Xvfb",    "-displayfd", displayFd.c_str(), "-nolisten",   "tcp",
                                         "-noreset", "-screen",   "0",               "1280x800x24", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        bool const spawned =
            posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char* const*>(arguments), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (!spawned) {
            pid = 0;
            close(fds[0]);
            return;
        }
        std::string number;
        pollfd ready{fds[0], POLLIN, 0};
        for (char c = 0; number.empty() || c != '\n';) {
            if (poll(&ready, 1, 20'000) != 1 || read(fds[0], &c, 1) != 1)
                break;
            if (c >= '0' && c <= '9')
                number += c;
        }
        close(fds[0]);
        if (number.empty())
            return;
        if (char const* previous = std::getenv("DISPLAY"))
            previousDisplay = previous;
        name = ":" + number;
        setenv("DISPLAY", name.c_str(), 1);
    }
    ~PrivateXServer() {
        if (!name.empty()) {
            if (previousDisplay)
                setenv("DISPLAY", previousDisplay->c_str(), 1);
            else
                unsetenv("DISPLAY");
        }
        if (pid != 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    PrivateXServer(PrivateXServer const&) = delete;
    PrivateXServer& operator=(PrivateXServer const&) = delete;

    bool IsRunning() const { return !name.empty(); }
    // ":<number>"; empty when the server did not start.
    std::string const& GetName() const { return name; }

private:
    pid_t pid = 0;
    std::string name;
    std::optional<std::string> previousDisplay;
};

}  // namespace kesh::test
