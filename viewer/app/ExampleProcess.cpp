#include "viewer/app/ExampleProcess.h"

#include "kesh-core/Logging/Logger.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace kesh {

namespace {

// The quit command: exactly these two bytes, no terminator.
constexpr char kQuitCommand[] = {'o', '/'};
constexpr auto kTerminateWait = std::chrono::seconds(2);

// The child's wait status once it ends within the time; nothing when it still runs.
std::optional<int> WaitForEnd(pid_t child, std::chrono::steady_clock::duration time) {
    auto const deadline = std::chrono::steady_clock::now() + time;
    for (;;) {
        int status = 0;
        pid_t const result = waitpid(child, &status, WNOHANG);
        if (result == child)
            return status;
        if (result < 0 && errno != EINTR)
            return -1;  // not ours to wait for any more
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Spawn settings that give the child a clean start: the signals that the viewer ignores
// or blocks back at their defaults, no descriptor of the viewer's but the three standard
// ones, and the pipe as its standard input.
struct SpawnSetup {
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(SpawnSetup const&) = delete;
    SpawnSetup& operator=(SpawnSetup const&) = delete;

    bool Prepare(int stdinRead) {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGHUP);
        sigset_t noneBlocked;
        sigemptyset(&noneBlocked);
        return posix_spawn_file_actions_adddup2(&actions, stdinRead, STDIN_FILENO) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0 &&
               posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
               posix_spawnattr_setsigmask(&attributes, &noneBlocked) == 0 &&
               posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

File ExampleProcess::GetDefaultProgram() {
    return File::GetSpecialLocation(SpecialFileLocation::CurrentModuleFolder).GetChildFile("VeApiExample");
}

ExampleProcess::ExampleProcess(File programFile, std::chrono::milliseconds wait)
    : program(std::move(programFile)), quitWait(wait) {}

ExampleProcess::~ExampleProcess() {
    Stop();
}

bool ExampleProcess::Start() {
    if (IsRunning())
        return true;
    Logger& logger = Logger::Instance();

    // Close-on-exec, so that no other child of the viewer (the web view's) holds the pipe
    // open; the spawn makes the read end the child's standard input, which stays open.
    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
        logger.Print(LogLevel::Error, KESH_LOCATION, ": Failed launching example. Could not create stdIn pipe.");
        return false;
    }
    SpawnSetup setup;
    if (!setup.Prepare(pipeEnds[0])) {
        logger.Print(LogLevel::Error, KESH_LOCATION, ": Failed launching example. Forking failed.");
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        return false;
    }

    // The path is the only argument; the environment is empty.
    std::string path = program.GetPath().GetStdString();
    char* const arguments[] = {path.data(), nullptr};
    char* const environment[] = {nullptr};
    pid_t child = 0;
    // posix_spawn, not fork: the viewer has many threads, and it reports a failed exec as
    // its own failure.
    int const result = posix_spawn(&child, path.c_str(), &setup.actions, &setup.attributes, arguments, environment);
    close(pipeEnds[0]);
    if (result != 0) {
        logger.Print(LogLevel::Error, KESH_LOCATION, ": Failed launching example. Could not start '", program,
                     "': ", std::strerror(result), ".");
        close(pipeEnds[1]);
        return false;
    }
    processID = child;
    stdinWrite = pipeEnds[1];
    return true;
}

std::optional<int> ExampleProcess::ReapIfEnded() {
    if (!IsRunning())
        return std::nullopt;
    int status = 0;
    pid_t result = 0;
    do {
        result = waitpid(processID, &status, WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == 0)
        return std::nullopt;
    if (result < 0)
        status = -1;
    Logger::Instance().Print(LogLevel::Info, KESH_LOCATION, ": The example ended by itself.");
    close(stdinWrite);
    stdinWrite = -1;
    processID = 0;
    return status;
}

int ExampleProcess::Stop() {
    if (!IsRunning())
        return -1;
    // A child that has ended already makes the write fail with EPIPE (SIGPIPE is ignored);
    // closing the pipe then tells a child that reads to its end as well.
    [[maybe_unused]] ssize_t const written = write(stdinWrite, kQuitCommand, sizeof(kQuitCommand));
    close(stdinWrite);
    stdinWrite = -1;

    std::optional<int> status = WaitForEnd(processID, quitWait);
    if (!status) {
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, ": The example did not quit; terminating it.");
        kill(processID, SIGTERM);
        status = WaitForEnd(processID, kTerminateWait);
    }
    if (!status) {
        Logger::Instance().Print(LogLevel::Warning, KESH_LOCATION, ": The example did not end; killing it.");
        kill(processID, SIGKILL);
        int killed = 0;
        while (waitpid(processID, &killed, 0) < 0 && errno == EINTR) {
        }
        status = killed;
    }
    processID = 0;
    return *status;
}

}  // namespace kesh
