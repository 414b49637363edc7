/*
 * Starts another program with posix_spawn and leaves it running. The argument strings are built
 * first, then a pointer array over them; a started child goes to a detached thread that waits for
 * its end. A failed spawn leaves nothing to reap.
 */
#include "kesh-core/System/Process.h"

#include "kesh-core/Logging/Logger.h"

#include <cerrno>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace kesh {
namespace {

// Reaps the child once it ends, so that no zombie stays behind, without making the caller wait.
void ReapInBackground(pid_t child) {
    std::thread([child] {
        int status = 0;
        // A signal can interrupt the wait before the child ends, so only EINTR repeats it.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

bool Process::OpenFile(String const& path, String const& parameters) {
    std::vector<std::string> arguments;
    bool const useDefaultApplication = parameters.IsEmpty();
    if (useDefaultApplication) {
        arguments = {"xdg-open", path.GetStdString()};
    } else {
        arguments.push_back(path.GetStdString());
        // Tokenize keeps empty pieces: "-a  b" with two spaces gives "-a", "" and "b", of which
        // two become arguments.
        for (String const& piece : parameters.Tokenize(" \t")) {
            if (!piece.IsEmpty())
                arguments.push_back(piece.GetStdString());
        }
    }
    // These pointers lead into the strings of arguments, which must stay unchanged until the spawn
    // returns.
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    char* emptyEnvironment[] = {nullptr};
    pid_t child = 0;
    // posix_spawn reports a program that cannot be executed as its result.
    int const result = useDefaultApplication
                           ? posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ)
                           : posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), emptyEnvironment);
    if (result != 0) {
        Logger::Instance().Print(LogLevel::Error, KESH_LOCATION, ": Cannot start '", argv[0], "' to open '", path,
                                 "': ", std::generic_category().message(result), ".");
        return false;
    }
    ReapInBackground(child);
    return true;
}

}  // namespace kesh
