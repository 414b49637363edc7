#pragma once

#include <gtest/gtest.h>

#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kesh::test {

// A full disk as a user meets it: the calling test runs again in a child process with a
// mount namespace of its own (`unshare --mount`), where a new folder is a file system of
// `bytes` (tmpfs); the child's result is the test's. Only root can mount: elsewhere the test
// is skipped.
//
//   KESH_ON_SMALL_DISK(folder, 32 << 20);
//   ... the test, its files under `folder` ...
enum class SmallDiskRole { Child, ParentDone, CannotMount };

inline constexpr char kSmallDiskVariable[] = "KESH_SMALL_DISK";

// How a disk fills: down to the floor the store keeps free (DiskFloor), or, with no floor, to
// its last byte, where the disk itself refuses (or the floor's check finds no byte left).
struct DiskFilling {
    char const* what;
    std::optional<uint64_t> floor;

    // Whether a session's status or a log line names the full disk as the cause.
    bool IsNamedIn(std::string const& text) const {
        return text.find("Disk full: ") != std::string::npos ||
               (floor == 0 && text.find(std::strerror(ENOSPC)) != std::string::npos);
    }
};

inline constexpr DiskFilling kToTheFloor{"the disk's floor", std::nullopt};
inline constexpr DiskFilling kToTheLastByte{"no floor", 0};

// Runs `body` on a thread of its own in a private mount namespace of that thread's own, where it
// mounts what it needs (programs it starts share it): the mounts are gone with the thread, and
// no other process sees them. False when the namespace can't be made.
inline bool InOwnMountNamespace(std::function<void()> const& body) {
    bool made = false;
    std::thread([&] {
        made = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (made)
            body();
    }).join();
    return made;
}

inline SmallDiskRole EnterSmallDisk(uint64_t bytes, std::string& folder) {
    if (char const* given = std::getenv(kSmallDiskVariable)) {
        folder = given;
        std::string const options = "size=" + std::to_string(bytes);
        if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            ADD_FAILURE() << "cannot mount a small file system on " << folder << ": " << std::strerror(errno);
            return SmallDiskRole::ParentDone;
        }
        folder += "/";
        return SmallDiskRole::Child;
    }
    if (geteuid() != 0)
        return SmallDiskRole::CannotMount;
    char self[4096] = {};
    ssize_t const length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    char mountPoint[] = "/tmp/kesh-small-disk-XXXXXX";
    if (length <= 0 || mkdtemp(mountPoint) == nullptr) {
        ADD_FAILURE() << "cannot prepare the small file system: " << std::strerror(errno);
        return SmallDiskRole::ParentDone;
    }
    ::testing::TestInfo const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string const filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<std::string> arguments = {"unshare", "--mount", "--propagation", "private", self, filter};
    std::vector<std::string> environment = {std::string(kSmallDiskVariable) + "=" + mountPoint};
    for (char** variable = environ; *variable != nullptr; ++variable)
        environment.emplace_back(*variable);
    auto const pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> list;
        for (std::string& text : texts)
            list.push_back(text.data());
        list.push_back(nullptr);
        return list;
    };
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    pid_t child = 0;
    int const spawned = posix_spawnp(&child, "unshare", nullptr, nullptr, argv.data(), envp.data());
    int status = 0;
    if (spawned == 0)
        waitpid(child, &status, 0);
    rmdir(mountPoint);
    if (spawned != 0)
        ADD_FAILURE() << "cannot start unshare: " << std::strerror(spawned);
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "the test failed on its small file system, "
                      << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                              : "exit status " + std::to_string(WEXITSTATUS(status)));
    return SmallDiskRole::ParentDone;
}

}  // namespace kesh::test

#define KESH_ON_SMALL_DISK(folder, bytes)                                                                \
    std::string folder;                                                                                  \
    switch (::kesh::test::EnterSmallDisk(bytes, folder)) {                                               \
        case ::kesh::test::SmallDiskRole::Child: break;                                                  \
        case ::kesh::test::SmallDiskRole::ParentDone: return;                                            \
        case ::kesh::test::SmallDiskRole::CannotMount: GTEST_SKIP() << "only root can mount a small disk"; \
    }
